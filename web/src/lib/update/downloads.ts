// The release downloads the help window offers: always the newest version.

import { mark } from "../i18n/tr.svelte";

export const RELEASES = "https://releases.zavikworks.io/";

export type DownloadLink = { app: string; system: string; what: string; url: string };

export const DOWNLOAD_LINKS: DownloadLink[] = [
  {
    app: "Zavik Deck",
    system: mark("Linux (x86-64)"),
    what: mark("This app: SSH, files, remote desktops, and helping others."),
    url: RELEASES + "zavik-deck/download/latest/zavik-deck-linux-x86_64.tar.gz",
  },
  {
    app: "Zavik Remote",
    system: mark("Mac (Apple silicon)"),
    what: mark("For the person you help: shows an ID and a session code, nothing else to set up."),
    url: RELEASES + "zavik-remote/download/latest/ZavikRemote.dmg",
  },
  {
    app: "Zavik Remote",
    system: mark("Windows 10 and 11"),
    what: mark("For the person you help: shows an ID and a session code, nothing else to set up."),
    url: RELEASES + "zavik-remote/download/latest/ZavikRemoteSetup.exe",
  },
];
