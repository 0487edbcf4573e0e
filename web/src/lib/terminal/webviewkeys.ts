// Keys the web view acts on by itself unless the page takes them. Over a terminal's text area,
// Control+. and Control+; open its emoji chooser, which then takes every key typed until Escape:
// the program sees the terminal lose the focus and nothing more. The widget makes no byte of
// them, so they end here and the next keys reach the program.
export function emojiChooserKey(e: Pick<KeyboardEvent, "type" | "key" | "ctrlKey" | "altKey" | "metaKey">): boolean {
  return e.type === "keydown" && e.ctrlKey && !e.altKey && !e.metaKey && (e.key === "." || e.key === ";");
}
