// Shown while the interface starts; the app root replaces it.
export function StartupPlaceholder() {
  return (
    <main className="startup" aria-busy="true">
      <p>Halvane is starting…</p>
    </main>
  );
}
