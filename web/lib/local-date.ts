const pad = (value: number, width: number) => String(value).padStart(width, '0');

/** The moment's calendar date in the local time zone, as "YYYY-MM-DD". */
export function formatLocalDate(moment: Date): string {
  return `${pad(moment.getFullYear(), 4)}-${pad(moment.getMonth() + 1, 2)}-${pad(moment.getDate(), 2)}`;
}
