// The chat lines and file rows of the hosted session, fed by the back end's events. One store per
// page: the session bar and the main window each keep their own.

import { invoke, listen, type Unlisten } from "../ipc/backend";
import type { RemoteFile } from "../ipc/types";

export interface ChatLine {
  from: string; // "me" for own lines, "note" for what this computer says of the session
  text: string;
  at: number;
}
export type FileRow = RemoteFile & { key: string };

export const CHAT_LINES_KEPT = 200;
export const FILE_ROWS_KEPT = 30;
export const CHAT_MAX_CHARS = 4000;

export const RemoteChatStore = $state({
  lines: [] as ChatLine[],
  files: [] as FileRow[],
  unread: 0,
  open: false,
});

// One row per file: a file going out by its id, one coming in by its name and where it ended.
export function fileKey(f: RemoteFile): string {
  if (f.dir === "out") return `out-${f.id}`;
  return `in-${f.name}-${f.path || f.error || ""}`;
}

export function percent(f: RemoteFile): number {
  const size = f.size ?? 0;
  if (size === 0) return 100;
  return Math.round((100 * (f.sent ?? 0)) / size);
}

function keepLast<T>(list: T[], n: number): T[] {
  return list.length > n ? list.slice(list.length - n) : list;
}

export function clearChat(): void {
  RemoteChatStore.lines = [];
  RemoteChatStore.files = [];
  RemoteChatStore.unread = 0;
  RemoteChatStore.open = false;
}

// Listens to the session's chat, files and start; the answer removes every listener.
export function subscribeChat(): Unlisten {
  const offs = [
    listen("remote-chat", (c) => {
      RemoteChatStore.lines = keepLast([...RemoteChatStore.lines, { from: c.from, text: c.text, at: Date.now() }], CHAT_LINES_KEPT);
      if (!RemoteChatStore.open) RemoteChatStore.unread += 1;
      RemoteChatStore.open = true;
    }),
    listen("remote-file", (f) => {
      const key = fileKey(f);
      const rows = RemoteChatStore.files.filter((r) => r.key !== key);
      RemoteChatStore.files = keepLast([...rows, { ...f, key }], FILE_ROWS_KEPT);
      if (f.dir === "in") RemoteChatStore.open = true;
    }),
    listen("remote-session", (s) => {
      if (s.active) clearChat();
    }),
  ];
  return () => offs.forEach((off) => off());
}

// Sends one line; an empty one does nothing. A failure reaches the caller.
export async function sendChat(text: string): Promise<void> {
  const line = text.trim();
  if (!line) return;
  await invoke("remote_session_chat", { text: line });
  RemoteChatStore.lines = keepLast([...RemoteChatStore.lines, { from: "me", text: line, at: Date.now() }], CHAT_LINES_KEPT);
}
