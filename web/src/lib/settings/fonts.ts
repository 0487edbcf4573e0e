// Terminal fonts offered as chips, and whether a font is installed, told by
// measuring text on a canvas with and without it.

// The first chip is the default stack (the empty name); the others show when installed.
export const OPTIONAL_FONTS = [
  "Menlo", "Monaco", "Andale Mono", "Courier New", "PT Mono", "JetBrains Mono", "Fira Code", "Fira Mono", "Hack", "Source Code Pro",
  "Cascadia Code", "Cascadia Mono", "IBM Plex Mono", "Iosevka", "Inconsolata", "Ubuntu Mono", "Roboto Mono",
  "DejaVu Sans Mono", "Victor Mono", "Geist Mono", "MesloLGS NF", "JetBrainsMono Nerd Font", "FiraCode Nerd Font",
  "Hack Nerd Font",
];

const SAMPLE = "mmmmmmmmmmlliWW@#0O1";

type Measure = (font: string) => number;

function canvasMeasure(): Measure | null {
  const ctx = document.createElement("canvas").getContext("2d");
  if (!ctx) return null;
  return (font) => {
    ctx.font = font;
    return ctx.measureText(SAMPLE).width;
  };
}

// Installed when the width differs from a generic family's, for either of two generic families.
export function fontInstalled(name: string, measure: Measure | null = canvasMeasure()): boolean {
  if (!measure || !name) return false;
  try {
    const quoted = `"${name.replace(/["\\]/g, "")}"`;
    for (const generic of ["monospace", "serif"]) {
      if (measure(`72px ${quoted}, ${generic}`) !== measure(`72px ${generic}`)) return true;
    }
    return false;
  } catch {
    return false;
  }
}

export function fontChips(installed: (name: string) => boolean = (n) => fontInstalled(n)): string[] {
  return ["", ...OPTIONAL_FONTS.filter((n) => installed(n))];
}
