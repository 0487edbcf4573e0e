// Stands in for the generated licences module in component tests.
export default {
  generated: "2026-12-01",
  lock: ["00", "11"],
  packages: [
    { n: "svelte", v: "5.46.0", l: "MIT", k: "web", t: [0], u: "https://svelte.dev" },
    { n: "libssh", v: "0.10.4", l: "LGPL-2.1", k: "native", t: [1], u: "https://www.libssh.org" },
    { n: "@xterm/xterm", v: "6.0.0", l: "MIT", k: "web", t: [0], u: "https://xtermjs.org" },
    { n: "Symbols Nerd Font Mono", v: "3.4.0", l: "MIT AND OFL-1.1", k: "font", t: [2], u: "https://www.nerdfonts.com" },
  ],
  texts: ["MIT License text", "LGPL text", "Nerd Fonts symbols licences"],
};
