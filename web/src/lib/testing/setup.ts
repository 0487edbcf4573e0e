// jsdom has no canvas; the terminal widget only probes it at load.
HTMLCanvasElement.prototype.getContext = (() => null) as never;

// Nor media queries or resize observers, which the terminal widget and pane use: inert stand-ins.
window.matchMedia ??= ((query: string) => ({
  matches: false,
  media: query,
  onchange: null,
  addListener() {},
  removeListener() {},
  addEventListener() {},
  removeEventListener() {},
  dispatchEvent: () => false,
})) as never;
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as never;
