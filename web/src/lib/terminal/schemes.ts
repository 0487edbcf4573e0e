// Built-in terminal colour schemes, the check of a custom colour set, and
// which colours a tab gets.

export const COLOUR_KEYS = [
  "background", "foreground", "cursor", "selectionBackground",
  "black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
  "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite",
] as const;

export type ColourKey = (typeof COLOUR_KEYS)[number];
export type Colours = Partial<Record<ColourKey, string>>;
export type ColourScheme = { id: string; name: string; dark: boolean; colors: Record<ColourKey, string> };

function scheme(id: string, name: string, dark: boolean, base: string, normal: string, bright: string): ColourScheme {
  const values = [...base.split(" "), ...normal.split(" "), ...bright.split(" ")];
  const colors = Object.fromEntries(COLOUR_KEYS.map((k, i) => [k, values[i]])) as Record<ColourKey, string>;
  return { id, name, dark, colors };
}

export const SCHEMES: ColourScheme[] = [
  scheme("dracula", "Dracula", true, "#282a36 #f8f8f2 #f8f8f2 #44475a", "#21222c #ff5555 #50fa7b #f1fa8c #bd93f9 #ff79c6 #8be9fd #f8f8f2", "#6272a4 #ff6e6e #69ff94 #ffffa5 #d6acff #ff92df #a4ffff #ffffff"),
  scheme("nord", "Nord", true, "#2e3440 #d8dee9 #d8dee9 #434c5e", "#3b4252 #bf616a #a3be8c #ebcb8b #81a1c1 #b48ead #88c0d0 #e5e9f0", "#616e88 #bf616a #a3be8c #ebcb8b #81a1c1 #b48ead #8fbcbb #eceff4"),
  scheme("tokyo-night", "Tokyo Night", true, "#1a1b26 #c0caf5 #c0caf5 #33467c", "#15161e #f7768e #9ece6a #e0af68 #7aa2f7 #bb9af7 #7dcfff #a9b1d6", "#565f89 #f7768e #9ece6a #e0af68 #7aa2f7 #bb9af7 #7dcfff #c0caf5"),
  scheme("catppuccin-mocha", "Catppuccin Mocha", true, "#1e1e2e #cdd6f4 #f5e0dc #585b70", "#45475a #f38ba8 #a6e3a1 #f9e2af #89b4fa #f5c2e7 #94e2d5 #bac2de", "#585b70 #f38ba8 #a6e3a1 #f9e2af #89b4fa #f5c2e7 #94e2d5 #a6adc8"),
  scheme("gruvbox-dark", "Gruvbox Dark", true, "#282828 #ebdbb2 #ebdbb2 #504945", "#282828 #cc241d #98971a #d79921 #458588 #b16286 #689d6a #a89984", "#928374 #fb4934 #b8bb26 #fabd2f #83a598 #d3869b #8ec07c #ebdbb2"),
  scheme("one-dark", "One Dark", true, "#282c34 #abb2bf #528bff #3e4451", "#282c34 #e06c75 #98c379 #e5c07b #61afef #c678dd #56b6c2 #abb2bf", "#5c6370 #e06c75 #98c379 #e5c07b #61afef #c678dd #56b6c2 #ffffff"),
  scheme("monokai", "Monokai", true, "#272822 #f8f8f2 #f8f8f0 #49483e", "#272822 #f92672 #a6e22e #f4bf75 #66d9ef #ae81ff #a1efe4 #f8f8f2", "#75715e #f92672 #a6e22e #f4bf75 #66d9ef #ae81ff #a1efe4 #f9f8f5"),
  scheme("solarized-dark", "Solarized Dark", true, "#002b36 #93a1a1 #93a1a1 #073642", "#073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5", "#586e75 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3"),
  scheme("xterm", "Classic xterm", true, "#000000 #e5e5e5 #e5e5e5 #4d4d4d", "#000000 #cd0000 #00cd00 #cdcd00 #3b78ff #cd00cd #00cdcd #e5e5e5", "#7f7f7f #ff0000 #00ff00 #ffff00 #5c5cff #ff00ff #00ffff #ffffff"),
  scheme("green-screen", "Green screen", true, "#001100 #33ff66 #33ff66 #0f4d1f", "#001100 #ff5c57 #33ff66 #d7ff5f #4fd1c5 #b2ff9e #5fffaf #b6ffc8", "#1f7a37 #ff7b72 #7dff9b #e6ff8a #7fe7dc #ceffbf #9bffcf #e6ffec"),
  scheme("solarized-light", "Solarized Light", false, "#fdf6e3 #586e75 #586e75 #eee8d5", "#073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5", "#002b36 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3"),
  scheme("github-light", "GitHub Light", false, "#ffffff #24292f #044289 #c8e1ff", "#24292e #d73a49 #28a745 #dbab09 #0366d6 #5a32a3 #1b7c83 #6a737d", "#959da5 #cb2431 #22863a #b08800 #005cc5 #5a32a3 #3192aa #d1d5da"),
];

export function builtinScheme(id: string | null | undefined): ColourScheme | undefined {
  return SCHEMES.find((s) => s.id === id);
}

const VALID = /^#[0-9a-fA-F]{6}$/;

// Every key present and valid, in lower case; gaps filled from the first scheme.
export function normaliseColours(set: unknown): Record<ColourKey, string> {
  const src = (typeof set === "object" && set !== null ? set : {}) as Record<string, unknown>;
  const out = {} as Record<ColourKey, string>;
  for (const k of COLOUR_KEYS) {
    const v = src[k];
    out[k] = typeof v === "string" && VALID.test(v) ? v.toLowerCase() : SCHEMES[0].colors[k];
  }
  return out;
}

// The scheme id a tab shows: its own built-in scheme, else the preference
// when that is usable, else the app theme's colours.
export function effectiveScheme(tabScheme: string | undefined, pref: string, hasCustom: boolean): string {
  if (builtinScheme(tabScheme)) return tabScheme!;
  if (pref === "custom" && hasCustom) return "custom";
  if (builtinScheme(pref)) return pref;
  return "app";
}

// The app theme's colours, as the style sheet defines them now.
export function themeColours(root: Element = document.documentElement): Colours {
  const css = getComputedStyle(root);
  const v = (name: string) => css.getPropertyValue(name).trim() || undefined;
  const out: Colours = {
    background: v("--term-bg"),
    foreground: v("--term-fg"),
    cursor: v("--accent"),
    selectionBackground: v("--bg-surface-hover"),
    green: v("--success"),
    yellow: v("--warning"),
    red: v("--danger"),
    blue: v("--accent"),
  };
  for (const k of Object.keys(out) as ColourKey[]) if (out[k] === undefined) delete out[k];
  return out;
}

export function schemeColours(id: string, custom: unknown): Colours {
  if (id === "custom") return normaliseColours(custom);
  const s = builtinScheme(id);
  if (s) return { ...s.colors };
  return themeColours();
}
