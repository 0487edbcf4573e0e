// Text to the clipboard: the page's own clipboard, else the back end's `copy_text`.

export async function copyText(text: string, backEnd: (text: string) => Promise<unknown>): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // the page may not write the clipboard (no focus, no permission): the back end can
  }
  await backEnd(text);
}
