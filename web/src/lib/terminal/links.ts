// Web addresses in terminal output open only by the user's choice: the `links` preference on and
// Control (or Super) held, through the back end's `open_url`. Addresses the program marks up itself
// (OSC 8) take the same road, never the web view's own navigation.
import type { ILinkHandler } from "@xterm/xterm";

export type LinkOpener = ((ev: MouseEvent, uri: string) => void) & { handler: ILinkHandler };

export function linkOpener(enabled: () => boolean, open: (uri: string) => void): LinkOpener {
  const fn = (ev: MouseEvent, uri: string) => {
    if (enabled() && (ev.ctrlKey || ev.metaKey)) open(uri);
  };
  return Object.assign(fn, { handler: { activate: fn, allowNonHttpProtocols: false } });
}
