// A reply whose body nobody reads: cancelled, so the connection is let go at
// once. A failed cancel leaves nothing to undo.

export function discardBody(response: Response): void {
  void response.body?.cancel().catch(() => {});
}
