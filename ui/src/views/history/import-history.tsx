// History view. Not built yet.

export function ImportHistory() {
  return <div class="import-history" />;
}
