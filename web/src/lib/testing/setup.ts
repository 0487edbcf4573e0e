// jsdom has no canvas; the terminal widget only probes it at load.
HTMLCanvasElement.prototype.getContext = (() => null) as never;
