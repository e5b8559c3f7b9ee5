// When something was last done, for people: "Mon 21st Sep 2026, 09:05 - 5min ago"
// in the local time zone. The names come from fixed tables rather than Intl:
// en-GB's short September is "Sept" or "Sep" depending on the ICU version the
// web view was built with, and the text must not change with the engine.

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'] as const;
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'] as const;

export const NOT_RECORDED = 'Not recorded yet';

const MINUTE_MS = 60_000;
const MINUTES_PER_HOUR = 60;
const MINUTES_PER_DAY = 1_440;

const twoDigits = (value: number) => String(value).padStart(2, '0');

/** "st", "nd", "rd" or "th" after a day of the month (11, 12 and 13 take "th"). */
export function ordinalSuffix(day: number): string {
  if (day % 100 >= 11 && day % 100 <= 13) return 'th';
  switch (day % 10) {
    case 1:
      return 'st';
    case 2:
      return 'nd';
    case 3:
      return 'rd';
    default:
      return 'th';
  }
}

/** Whole minutes since the moment, as "just now", "5min ago", "3h ago" or "2d ago"; a later moment is "just now". */
export function formatAge(moment: number, now: number): string {
  const minutes = Math.max(0, Math.floor((now - moment) / MINUTE_MS));
  if (minutes === 0) return 'just now';
  if (minutes < MINUTES_PER_HOUR) return `${minutes}min ago`;
  if (minutes < MINUTES_PER_DAY) return `${Math.floor(minutes / MINUTES_PER_HOUR)}h ago`;
  return `${Math.floor(minutes / MINUTES_PER_DAY)}d ago`;
}

/** The recorded time and its age at `now` (milliseconds since the epoch); "Not recorded yet" when missing or unreadable. */
export function formatRecordedDate(timestamp: string | null | undefined, now: number): string {
  if (typeof timestamp !== 'string' || timestamp.trim() === '') return NOT_RECORDED;
  const moment = Date.parse(timestamp);
  if (Number.isNaN(moment)) return NOT_RECORDED;
  const date = new Date(moment);
  const day = date.getDate();
  const when = `${WEEKDAYS[date.getDay()]} ${day}${ordinalSuffix(day)} ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
  return `${when}, ${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())} - ${formatAge(moment, now)}`;
}
