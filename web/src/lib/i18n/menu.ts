// The menu bar's texts as the back end builds them, in English; the page sends them in its language.
import { mark, tr } from "./tr.svelte";

export const MENU_TEXTS = [
  mark("File"),
  mark("New Tab"),
  mark("Move Pane to New Window"),
  mark("Quit"),
  mark("Edit"),
  mark("Undo"),
  mark("Redo"),
  mark("Cut"),
  mark("Copy"),
  mark("Paste"),
  mark("Select All"),
  mark("Preferences…"),
  mark("View"),
  mark("Full Screen"),
  mark("Bigger Text"),
  mark("Smaller Text"),
  mark("Reset Text Size"),
  mark("Window"),
  mark("Minimize"),
  mark("Maximize"),
  mark("Close Window"),
  mark("Help"),
  mark("What's New (Changelog)"),
  mark("Keyboard Shortcuts"),
  mark("Download Links…"),
];

export function menuTexts(product: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const t of MENU_TEXTS) out[t] = tr(t);
  out[`About ${product}`] = tr("About {name}", { name: product });
  return out;
}
