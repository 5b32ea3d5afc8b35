// Text onto the clipboard from a user's command.

/**
 * Copies through a selected, hidden text area (works within the command's user gesture in
 * WebKitGTK and Chromium alike), else through the asynchronous clipboard. Gives the focus back.
 */
export function copyText(text: string): void {
  const focused = document.activeElement as HTMLElement | null;
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.setAttribute("aria-hidden", "true");
  area.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
  document.body.append(area);
  area.focus({ preventScroll: true });
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  area.remove();
  focused?.focus({ preventScroll: true });
  if (!copied) void navigator.clipboard?.writeText(text).catch(() => undefined);
}
