// Stands in for the generated licences module in component tests.
export default {
  generated: "2026-12-01",
  lock: ["00", "11"],
  packages: [
    { n: "svelte", v: "5.46.0", l: "MIT", k: "web", t: [0], u: "https://svelte.dev" },
    { n: "libssh", v: "0.10.4", l: "LGPL-2.1", k: "native", t: [1], u: "https://www.libssh.org" },
    { n: "@xterm/xterm", v: "6.0.0", l: "MIT", k: "web", t: [0], u: "https://xtermjs.org" },
  ],
  texts: ["MIT License text", "LGPL text"],
};
