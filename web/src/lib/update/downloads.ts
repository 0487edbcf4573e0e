// The release downloads the help window offers: always the newest version.

export const RELEASES = "https://releases.zavikworks.io/";

export type DownloadLink = { app: string; system: string; what: string; url: string };

export const DOWNLOAD_LINKS: DownloadLink[] = [
  {
    app: "Zavik Deck",
    system: "Linux (x86-64)",
    what: "This app: SSH, files, remote desktops, and helping others.",
    url: RELEASES + "zavik-deck/download/latest/zavik-deck-linux-x86_64.tar.gz",
  },
  {
    app: "Zavik Remote",
    system: "Mac (Apple silicon)",
    what: "For the person you help: shows an ID and a session code, nothing else to set up.",
    url: RELEASES + "zavik-remote/download/latest/ZavikRemote.dmg",
  },
  {
    app: "Zavik Remote",
    system: "Windows 10 and 11",
    what: "For the person you help: shows an ID and a session code, nothing else to set up.",
    url: RELEASES + "zavik-remote/download/latest/ZavikRemoteSetup.exe",
  },
];
