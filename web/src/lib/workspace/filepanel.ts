// Whether an SSH pane shows its file panel beside the terminal.

// A monospaced cell is about 0.6 em wide; the terminal also keeps its left padding and scroll bar.
const CELL_EM = 0.61;
const TERM_EXTRA_PX = 32;
export const RAIL_PX = 24;

export const columnsWidth = (cols: number, fontSize: number) => Math.ceil(cols * fontSize * CELL_EM) + TERM_EXTRA_PX;

// The user's choice for the pane wins; without one the panel shows only while the terminal beside
// it still gets 80 columns.
export function filePanelShown(choice: boolean | undefined, paneWidth: number, panelWidth: number, fontSize: number): boolean {
  if (choice !== undefined) return choice;
  return paneWidth - RAIL_PX - panelWidth >= columnsWidth(80, fontSize);
}

export function storedPanelWidth(raw: string | null): number {
  const n = Number(raw);
  return raw !== null && Number.isFinite(n) && n > 0 ? n : 300;
}
