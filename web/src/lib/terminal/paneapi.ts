// The handle a terminal pane gives its window: what other views may do to its terminal.
export type PaneApi = {
  write(text: string): void;
  isReady(): boolean;
  clear(): void;
  getText(): string;
  cd(path: string): void;
  // Asks for the working-folder hook (held until the command line is empty), or withdraws the ask.
  injectCwdHook(on?: boolean): void;
};
