// The release downloads the help window offers: always the newest version.

import { mark } from "../i18n/tr.svelte";

export const RELEASES = "https://releases.zavikworks.io/";

export type DownloadLink = { app: string; system: string; what: string; url: string };

// Only what this project publishes: the Linux archive. The helper for the person being helped
// comes with the remote desktop.
export const DOWNLOAD_LINKS: DownloadLink[] = [
  {
    app: "Zavik Deck",
    system: mark("Linux (x86-64), .tar.gz archive"),
    what: mark("This app: SSH, SFTP and FTP, Telnet, serial, Mosh, tunnels and network tools, with an encrypted vault."),
    url: RELEASES + "zavik-deck/download/latest/zavik-deck-linux-x86_64.tar.gz",
  },
];

// Zavik Remote, for a person without Zavik Deck who wants to be helped.
export const REMOTE_DOWNLOADS: { label: string; url: string }[] = [
  { label: mark("copy the Mac link"), url: RELEASES + "zavik-remote/download/latest/zavik-remote-mac.dmg" },
  { label: mark("copy the Windows link"), url: RELEASES + "zavik-remote/download/latest/zavik-remote-windows.exe" },
];
