// PLACEHOLDER until the app root lands: the sentence of a failed opening.
export function entryErrorText(error: unknown): string {
  return error instanceof Error && error.message !== '' ? error.message : 'The workspace could not be opened. Your local data is kept.';
}
