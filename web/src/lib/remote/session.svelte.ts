// One viewer window's session: the peer, the host's messages, keyboard, pointer, clipboard, chat,
// displays and the restart; files both ways go through ViewerFiles. It only moves forward: connecting → waiting → live → ended.

import { invoke, errorText } from "../ipc/backend";
import { readText, writeText } from "../prefs/storage";
import { ViewerFiles, type FileRow, type Msg } from "./files.svelte";
import type { ConnectionState, DataChannelLink, Description, IceServer, StatsEntry } from "./peer";
import {
  NO_PATH_TEXT,
  RESTARTING_TEXT,
  SESSION_ENDED_TEXT,
  buttonOf,
  byeText,
  clickCount,
  isPc,
  lostText,
  mapPoint,
  matchNumber,
  modMask,
  pictureRect,
  readPictureLevel,
  refusalText,
  wheelScale,
  type PeerOs,
  type Rect,
} from "./viewer";

export type ViewParams = { shown: string; unattended: boolean; relay_only: boolean };
export type SessionState = "connecting" | "waiting" | "live" | "ended";
export type ChatLine = { from: "me" | "them"; text: string };
export type Display = { id: number | string; w?: number; h?: number; width?: number; height?: number };

// The peer as the session uses it; the page's PeerLink in the window, a fake in tests.
export interface PeerLike {
  connectionState: ConnectionState;
  onconnectionstatechange: (() => void) | null;
  onvideo: ((unit: Uint8Array, key: boolean) => void) | null;
  addTransceiver(kind: "video", init: { direction: "recvonly" }): void;
  createDataChannel(label: string): DataChannelLink;
  createOffer(): Promise<Description>;
  setLocalDescription(d: Description): Promise<void>;
  setRemoteDescription(d: Description): Promise<void>;
  localDescription: Description | null;
  iceGatheringState: string;
  getStats(): Promise<Map<string, StatsEntry>>;
  close(): void;
}

export const GATHER_LIMIT_MS = 6000;
export const PATH_CHECK_MS = 5000;
// A still screen sends nothing after its first picture: if that one was lost before this window
// could show it, or drawn while the canvas was still hidden and lost with it, the canvas would stay
// black. A whole picture is asked for this often until one shows, and once more after that.
export const KEY_RETRY_MS = 1500;
export const DISCONNECT_GRACE_MS = 8000;
export const MOVE_INTERVAL_MS = 8;
export const BUFFER_HIGH_BYTES = 1_048_576;
export const BUFFER_LOW_BYTES = 262_144;
export const CHAT_KEEP = 200;
export const CLIP_PARTS_KEEP = 1400;
export const CHAT_MAX_CHARS = 4000;
export const DEFAULT_STUN: IceServer[] = [{ urls: "stun:stun.cloudflare.com:3478" }];
const PICTURE_KEY = "remote.picture";
// The back end's reasons a copied text is not sent, as said when the picture copied with it went.
const TEXT_BESIDE_PICTURE: Record<string, string> = {
  "The copied text is larger than 60,000 bytes, so it was not sent to the other computer. A paste there gives what it held before.":
    "The copied text is larger than 60,000 bytes, so only the picture copied with it was sent to the other computer.",
  "The copied text is not valid UTF-8, so it was not sent to the other computer. A paste there gives what it held before.":
    "The copied text is not valid UTF-8, so only the picture copied with it was sent to the other computer.",
  "The copied text contains a NUL character, so it was not sent to the other computer. A paste there gives what it held before.":
    "The copied text contains a NUL character, so only the picture copied with it was sent to the other computer.",
};

type Producer = () => Promise<Msg | Msg[] | null>;

export type SessionDeps = {
  peer: (cfg: { iceServers: IceServer[]; iceTransportPolicy?: "all" | "relay" }) => PeerLike;
  iceServers?: IceServer[];
  closeWindow: () => void;
  hasFocus?: () => boolean;
};

export class ViewerSession {
  readonly params: ViewParams;
  v = $state({
    state: "connecting" as SessionState,
    control: false,
    picW: 0,
    picH: 0,
    os: "" as PeerOs,
    displays: [] as Display[],
    current: null as number | string | null,
    restart: null as { filevault: boolean } | null,
    secure: false,
    path: "" as "" | "relay" | "lan" | "internet",
    level: 1,
    chat: [] as ChatLine[],
    unread: 0,
    panel: false,
    files: [] as FileRow[],
    match: "",
    endText: "",
    typing: false,
    restartForm: { open: false, password: "", error: "", sending: false },
    winMenu: false,
    winNotice: "",
    // Why the last paste did not send the copied text (over the limit), until the next paste.
    clipNotice: "",
    axNotice: false,
    axDismissed: false,
    playing: false,
  });

  private peer: PeerLike | null = null;
  private dc: DataChannelLink | null = null;
  private relayFlag: boolean | null = null;
  // The text the other computer's clipboard is known to hold (sent or received alone), else "".
  private lastClip = "";
  private clipParts: string[] = [];
  private held = new Set<string>();
  private altEmu = false;
  private buttons = 0;
  private lastMove = 0;
  private queue: Promise<void> = Promise.resolve();
  private pathTimer: ReturnType<typeof setInterval> | undefined;
  private keyTimer: ReturnType<typeof setInterval> | undefined;
  private graceTimer: ReturnType<typeof setTimeout> | undefined;
  private captureAsked: boolean | null = null;
  private captureAllowed = true;
  private bufferWaiters = new Set<() => void>();

  // Files both ways, over this session's channel and into its state.
  readonly files: ViewerFiles = new ViewerFiles({
    v: this.v,
    live: () => this.live,
    send: (m) => this.send(m),
    waitBuffer: () => this.waitBuffer(),
  });

  constructor(
    params: ViewParams,
    private readonly deps: SessionDeps,
  ) {
    this.params = params;
    this.v.level = readPictureLevel(readText(PICTURE_KEY));
  }

  get live(): boolean {
    return this.v.state === "live";
  }
  get ended(): boolean {
    return this.v.state === "ended";
  }

  // ---- start-up ----

  async start(onVideo: (unit: Uint8Array, key: boolean) => void): Promise<void> {
    try {
      const servers = this.deps.iceServers?.length ? this.deps.iceServers : DEFAULT_STUN;
      const peer = this.deps.peer({ iceServers: servers, ...(this.params.relay_only ? { iceTransportPolicy: "relay" } : {}) });
      this.peer = peer;
      peer.addTransceiver("video", { direction: "recvonly" });
      const dc = peer.createDataChannel("rc");
      this.dc = dc;
      dc.binaryType = "arraybuffer";
      dc.onopen = () => this.opened();
      dc.onmessage = (e) => this.handle(e.data);
      dc.onclose = () => {
        this.wakeBufferWaiters();
        if (this.live) this.end(SESSION_ENDED_TEXT);
        else this.end();
      };
      dc.onbufferedamountlow = () => this.wakeBufferWaiters();
      peer.onvideo = (unit, key) => {
        if (!this.ended) onVideo(unit, key);
      };
      peer.onconnectionstatechange = () => this.connectionChanged();
      const offer = await peer.createOffer();
      await peer.setLocalDescription(offer);
      await this.gathered(peer);
      if (this.ended) return;
      this.v.state = "waiting";
      const local = peer.localDescription ?? offer;
      const offerText = JSON.stringify({ type: local.type, sdp: local.sdp });
      if (this.params.unattended) this.v.match = await matchNumber(offerText);
      const answer = await invoke("remote_connect", { offer: offerText });
      if (this.ended) return;
      await peer.setRemoteDescription(JSON.parse(answer) as Description);
    } catch (e) {
      this.end(refusalText(errorText(e)));
    }
  }

  private gathered(peer: PeerLike): Promise<void> {
    if (peer.iceGatheringState === "complete") return Promise.resolve();
    return new Promise((resolve) => {
      const until = Date.now() + GATHER_LIMIT_MS;
      const tick = () => {
        if (peer.iceGatheringState === "complete" || Date.now() >= until || this.ended) resolve();
        else setTimeout(tick, 50);
      };
      tick();
    });
  }

  private opened(): void {
    if (this.ended) return;
    this.v.state = "live";
    if (this.v.level !== 1) this.send({ t: "picture", level: this.v.level });
    this.send({ t: "keyframe" });
    this.keyTimer = setInterval(() => {
      if (this.ended) return clearInterval(this.keyTimer);
      if (this.v.playing) clearInterval(this.keyTimer);
      this.send({ t: "keyframe" });
    }, KEY_RETRY_MS);
    void this.checkPath();
    this.pathTimer = setInterval(() => void this.checkPath(), PATH_CHECK_MS);
    this.updateCapture();
  }

  private connectionChanged(): void {
    const peer = this.peer;
    if (!peer || this.ended) return;
    clearTimeout(this.graceTimer);
    this.graceTimer = undefined;
    const s = peer.connectionState;
    if (s === "failed") this.end(this.live ? lostText(this.v.os) : NO_PATH_TEXT);
    else if (s === "disconnected")
      this.graceTimer = setTimeout(() => {
        if (peer.connectionState !== "connected") this.end(lostText(this.v.os));
      }, DISCONNECT_GRACE_MS);
  }

  async checkPath(): Promise<void> {
    if (this.ended || !this.peer) return;
    let stats: Map<string, StatsEntry>;
    try {
      stats = await this.peer.getStats();
    } catch {
      return;
    }
    let pair: StatsEntry | undefined;
    for (const s of stats.values())
      if (s.type === "transport" && typeof s.selectedCandidatePairId === "string") pair = stats.get(s.selectedCandidatePairId);
    if (!pair)
      for (const s of stats.values())
        if (s.type === "candidate-pair" && s.state === "succeeded" && (s.selected || s.nominated)) {
          pair = s;
          break;
        }
    let kind: "" | "relay" | "lan" | "internet" = "";
    if (pair) {
      const l = stats.get(String(pair.localCandidateId))?.candidateType;
      const r = stats.get(String(pair.remoteCandidateId))?.candidateType;
      if (l === "relay" || r === "relay") kind = "relay";
      else if (l === "host" && r === "host") kind = "lan";
      else if (l && r) kind = "internet";
    }
    this.v.path = kind;
    if (kind && (kind === "relay") !== this.relayFlag) {
      this.relayFlag = kind === "relay";
      this.send({ t: "quality", relay: this.relayFlag });
    }
  }

  // ---- sending ----

  // One JSON text, only while the channel is open; otherwise dropped.
  send(m: Msg): void {
    if (this.dc?.readyState !== "open") return;
    try {
      this.dc.send(JSON.stringify(m));
    } catch {
      // closed meanwhile: dropped
    }
  }

  // Producers run one after another; what each returns leaves in that order.
  enqueue(p: Producer): Promise<void> {
    this.queue = this.queue.then(async () => {
      let out: Msg | Msg[] | null = null;
      try {
        out = await p();
      } catch {
        return;
      }
      for (const m of Array.isArray(out) ? out : out ? [out] : []) this.send(m);
    });
    return this.queue;
  }

  // Resolves true when the send buffer has room, false when the channel closed meanwhile.
  waitBuffer(): Promise<boolean> {
    const dc = this.dc;
    if (!dc || dc.readyState !== "open") return Promise.resolve(false);
    if (dc.bufferedAmount < BUFFER_HIGH_BYTES) return Promise.resolve(true);
    dc.bufferedAmountLowThreshold = BUFFER_LOW_BYTES;
    return new Promise((resolve) => {
      const wake = () => {
        this.bufferWaiters.delete(wake);
        resolve(dc.readyState === "open" && !this.ended);
      };
      this.bufferWaiters.add(wake);
    });
  }

  private wakeBufferWaiters(): void {
    for (const w of [...this.bufferWaiters]) w();
  }

  // ---- the host's messages ----

  handle(data: string | ArrayBuffer): void {
    let m: Msg;
    try {
      const text = typeof data === "string" ? data : new TextDecoder().decode(data);
      m = JSON.parse(text);
      if (!m || typeof m !== "object" || typeof m.t !== "string") return;
    } catch {
      return;
    }
    const str = (k: string) => (typeof m[k] === "string" ? (m[k] as string) : "");
    switch (m.t) {
      case "mode":
        this.v.control = m.control === true;
        this.updateCapture();
        break;
      case "screen":
        if (typeof m.w === "number" && typeof m.h === "number") {
          this.v.picW = m.w;
          this.v.picH = m.h;
        }
        break;
      case "hello":
        this.v.os = (["linux", "macos", "windows"].includes(str("os")) ? str("os") : "") as PeerOs;
        break;
      case "clipboard":
        this.lastClip = str("text");
        invoke("remote_clipboard_write", { text: this.lastClip }).catch(() => {});
        break;
      case "clipimage":
        if (this.clipParts.length < CLIP_PARTS_KEEP) this.clipParts.push(str("data"));
        if (m.last === true) {
          const parts = this.clipParts;
          this.clipParts = [];
          const text = str("text");
          // The clipboard there holds more than a text now: the next paste here sends its text.
          this.lastClip = "";
          invoke("remote_clipboard_write_image", { parts, text }).catch(() => {});
        }
        break;
      case "displays":
        this.v.displays = Array.isArray(m.list) ? (m.list as Display[]) : [];
        this.v.current = (m.current as number | string | undefined) ?? null;
        break;
      case "restartable":
        this.v.restart = { filevault: m.filevault === true };
        break;
      case "restarting":
        this.v.restartForm.sending = false;
        if (m.ok === true) {
          this.v.restartForm.open = false;
          this.end(RESTARTING_TEXT);
        } else {
          this.v.restartForm.error = str("reason") || "The restart did not start.";
        }
        break;
      case "notice":
        if (m.kind === "secure_desktop") this.v.secure = m.on === true;
        break;
      case "chat":
        this.addChat({ from: "them", text: str("text") });
        if (!this.v.panel) this.v.unread += 1;
        this.v.panel = true;
        break;
      case "file":
      case "chunk":
      case "filedone":
      case "filecancel":
      case "filesaved":
        this.files.message(m);
        break;
      case "bye":
        this.end(byeText(typeof m.reason === "string" ? m.reason : undefined, this.v.os));
        break;
    }
  }

  private addChat(line: ChatLine): void {
    this.v.chat = [...this.v.chat, line].slice(-CHAT_KEEP);
  }

  // ---- keyboard ----

  private keysActive(): boolean {
    return this.live && this.v.control && !this.v.typing;
  }

  keyDown(e: KeyboardEvent): boolean {
    if (!this.keysActive()) return false;
    e.preventDefault();
    e.stopPropagation();
    const code = e.code;
    if (!code || code === "Unidentified") return true;
    this.held.add(code);
    const m = modMask(e);
    if (code === "KeyV" && (e.metaKey || e.ctrlKey)) this.enqueue(() => this.pasteProducer(code, m));
    else this.enqueue(async () => ({ t: "key", code, down: true, m }));
    return true;
  }

  keyUp(e: KeyboardEvent): boolean {
    if (!this.keysActive()) return false;
    e.preventDefault();
    e.stopPropagation();
    const code = e.code;
    if (!code || code === "Unidentified") return true;
    this.held.delete(code);
    if (this.altEmu && (code === "MetaLeft" || code === "MetaRight")) {
      this.altEmu = false;
      this.held.delete("AltLeft");
      this.enqueue(async () => ({ t: "key", code: "AltLeft", down: false, m: 0 }));
      return true;
    }
    const m = modMask(e);
    this.enqueue(async () => ({ t: "key", code, down: false, m }));
    return true;
  }

  private async pasteProducer(code: string, m: number): Promise<Msg[]> {
    // A text over the limit is not sent, and the back end says so: the person learns why the other
    // computer pastes what it held before, or only the picture copied with the text.
    let refused = "";
    const text = await invoke("remote_clipboard_read").catch((e) => {
      refused = errorText(e);
      return "";
    });
    this.v.clipNotice = refused;
    const parts = await invoke("remote_clipboard_image").catch(() => null);
    const out: Msg[] = [];
    // The note says what the other computer has: the picture, sent now or there already, without
    // the text; a picture without any text says nothing of text.
    if (parts) this.v.clipNotice = refused ? (TEXT_BESIDE_PICTURE[refused] ?? refused) : "";
    if (parts && parts.length) {
      for (let i = 0; i < parts.length; i++) {
        await this.waitBuffer();
        const last = i === parts.length - 1;
        this.send({ t: "clipimage", data: parts[i], last, text: last ? text : "" });
      }
      this.lastClip = "";
    } else if (parts) {
      // This clipboard's picture, and the text copied with it, are there already: a text sent now
      // would replace that picture.
    } else if (text && text !== this.lastClip) {
      this.lastClip = text;
      out.push({ t: "clipboard", text });
    }
    out.push({ t: "key", code, down: true, m });
    return out;
  }

  // The releases go through the same queue as the downs: a paste still reading the clipboard
  // sends its key down first, and its release after it, so nothing stays held on the host.
  blur(): void {
    const held = [...this.held];
    this.held.clear();
    this.altEmu = false;
    if (held.length) this.enqueue(async () => held.map((code) => ({ t: "key", code, down: false, m: 0 })));
    this.setCapture(false);
  }

  focus(): void {
    this.updateCapture();
  }

  // Super+Tab caught by the back end's grab.
  sysKey(down: boolean, shift: boolean): void {
    if (!(this.deps.hasFocus?.() ?? true) || !this.keysActive()) return;
    if (!isPc(this.v.os)) {
      this.enqueue(async () => ({ t: "key", code: "Tab", down, m: 8 | (shift ? 1 : 0) }));
      return;
    }
    const out: Msg[] = [];
    if (down && !this.altEmu) {
      for (const meta of ["MetaLeft", "MetaRight"])
        if (this.held.delete(meta)) out.push({ t: "key", code: meta, down: false, m: 0 });
      out.push({ t: "key", code: "AltLeft", down: true, m: 4 });
      this.altEmu = true;
      this.held.add("AltLeft");
    }
    out.push({ t: "key", code: "Tab", down, m: 4 | (shift ? 1 : 0) });
    this.enqueue(async () => out);
  }

  // ---- system keys ----

  private wantCapture(): boolean {
    return this.live && this.v.control && !this.v.typing && (this.deps.hasFocus?.() ?? true);
  }

  updateCapture(): void {
    this.setCapture(this.captureAllowed && this.wantCapture());
  }

  private setCapture(on: boolean): void {
    if (this.captureAsked === on) return;
    this.captureAsked = on;
    invoke("remote_viewer_keys", { capture: on }).then(
      (kept) => {
        if (on) this.v.axNotice = !kept && this.live && this.v.control && !this.v.axDismissed;
      },
      () => {},
    );
  }

  allowKeys(): void {
    invoke("remote_request_permission", { kind: "input" }).catch(() => {});
    this.captureAsked = null;
  }
  dismissKeys(): void {
    this.v.axDismissed = true;
    this.v.axNotice = false;
  }

  setTyping(on: boolean): void {
    this.v.typing = on;
    this.updateCapture();
  }

  // ---- pointer ----

  private rect(el: Rect): Rect {
    return pictureRect(el, this.v.picW, this.v.picH);
  }

  pointerMove(el: Rect, e: { clientX: number; clientY: number; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }, now = performance.now()): void {
    if (!this.live || !this.v.control) return;
    if (now - this.lastMove < MOVE_INTERVAL_MS) return;
    const p = mapPoint(this.rect(el), e.clientX, e.clientY, this.buttons !== 0);
    if (!p) return;
    this.lastMove = now;
    this.send({ t: "move", x: p.x, y: p.y, m: modMask(e) });
  }

  pointerDown(el: Rect, e: { clientX: number; clientY: number; button: number; detail?: number; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): boolean {
    if (!this.live || !this.v.control) return false;
    const p = mapPoint(this.rect(el), e.clientX, e.clientY, false);
    if (!p) return false;
    const b = buttonOf(e.button, e.ctrlKey, e.metaKey);
    this.buttons |= 1 << b;
    this.send({ t: "down", x: p.x, y: p.y, b, n: clickCount(e.detail), m: modMask(e) });
    return true;
  }

  pointerUp(el: Rect, e: { clientX: number; clientY: number; button: number; detail?: number; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): void {
    if (!this.live || !this.v.control) return;
    const b = buttonOf(e.button, e.ctrlKey, e.metaKey);
    // A primary press with Control went down as the secondary button.
    const bit = this.buttons & (1 << b) ? b : e.button === 0 && this.buttons & 4 ? 2 : -1;
    if (bit < 0) return;
    this.buttons &= ~(1 << bit);
    const p = mapPoint(this.rect(el), e.clientX, e.clientY, true)!;
    this.send({ t: "up", x: p.x, y: p.y, b: bit, n: clickCount(e.detail), m: modMask(e) });
  }

  wheel(el: Rect, e: { clientX: number; clientY: number; deltaX: number; deltaY: number; deltaMode: number }): void {
    if (!this.live || !this.v.control) return;
    const p = mapPoint(this.rect(el), e.clientX, e.clientY, true)!;
    const k = wheelScale(e.deltaMode);
    this.send({ t: "scroll", x: p.x, y: p.y, dx: e.deltaX * k, dy: e.deltaY * k });
  }

  // ---- picture, displays, Windows keys, chat, restart ----

  setLevel(level: number): void {
    this.v.level = level;
    writeText(PICTURE_KEY, String(level));
    this.send({ t: "picture", level });
  }
  keyframe(): void {
    this.send({ t: "keyframe" });
  }
  display(id: number | string): void {
    this.send({ t: "display", id });
  }

  winKey(kind: "start" | "switch" | "taskmgr" | "cad"): void {
    this.v.winMenu = false;
    const press = (codes: string[]): Msg[] => [
      ...codes.map((code) => ({ t: "key", code, down: true, m: 0 })),
      ...[...codes].reverse().map((code) => ({ t: "key", code, down: false, m: 0 })),
    ];
    if (kind === "start") this.enqueue(async () => press(["OSLeft"]));
    else if (kind === "switch") this.enqueue(async () => press(["AltLeft", "Tab"]));
    else if (kind === "taskmgr") this.enqueue(async () => press(["ControlLeft", "ShiftLeft", "Escape"]));
    else {
      this.v.winNotice = "Windows accepts Ctrl+Alt+Del only from the PC's own keyboard: ask the person there to press it.";
      setTimeout(() => (this.v.winNotice = ""), 8000);
    }
  }

  sendChat(text: string): boolean {
    const t = text.trim();
    if (!t || !this.live) return false;
    const cut = text.slice(0, CHAT_MAX_CHARS);
    this.send({ t: "chat", text: cut });
    this.addChat({ from: "me", text: cut });
    return true;
  }

  togglePanel(): void {
    if (this.v.panel) this.v.panel = false;
    else {
      this.v.panel = true;
      this.v.unread = 0;
    }
  }

  openRestart(): void {
    this.v.restartForm = { open: true, password: "", error: "", sending: false };
  }
  submitRestart(): void {
    const f = this.v.restartForm;
    f.sending = true;
    this.send({ t: "restart", password: this.v.restart?.filevault ? f.password : "" });
    f.password = "";
  }

  // ---- ending ----

  end(text = ""): void {
    if (this.ended) return;
    this.setCapture(false);
    const held = [...this.held];
    this.held.clear();
    for (const code of held) this.send({ t: "key", code, down: false, m: 0 });
    this.v.state = "ended";
    if (text) this.v.endText = text;
    clearInterval(this.pathTimer);
    clearInterval(this.keyTimer);
    clearTimeout(this.graceTimer);
    this.wakeBufferWaiters();
    try {
      this.dc?.close();
    } catch {
      // already gone
    }
    try {
      this.peer?.close();
    } catch {
      // already gone
    }
  }

  // Disconnect, the menu's Disconnect and unmounting: end without a text and close the window.
  disconnect(): void {
    this.end();
    this.deps.closeWindow();
  }


}
