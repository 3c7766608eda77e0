// Settings page helpers that need no screen.

/** "webmail-settings-" + the UTC date as year-month-day + ".json". */
export function exportFileName(now: Date = new Date()): string {
  return `webmail-settings-${now.toISOString().slice(0, 10)}.json`;
}

/** Offers `text` as a download named `name`, through a temporary link removed right after the click. */
export function downloadText(text: string, name: string, type = 'application/json'): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
}

export const RESET_CONFIRM_MS = 5_000;
