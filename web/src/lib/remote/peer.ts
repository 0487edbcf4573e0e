// The page's side of the window's WebRTC peer, which runs in the back end (the web view has no
// WebRTC). It keeps the shape of a peer connection and its data channel, so the viewer reads as a
// peer connection's user would: an offer with its gathering, connection states, one channel with a
// send buffer, statistics for the path, and the picture as H.264 access units.

import { invoke, Channel } from "../ipc/backend";

export type IceServer = { urls: string | string[]; username?: string; credential?: string };
export type ConnectionState = "new" | "connecting" | "connected" | "disconnected" | "failed" | "closed";
export type Description = { type: "offer" | "answer"; sdp: string };

// How often the send buffer is asked for while a sender waits on it.
export const BUFFER_POLL_MS = 50;

const TAG_MESSAGE = 0x6d; // 'm'
const TAG_STATE = 0x73; // 's'
const TAG_OPEN = 0x6f; // 'o'
const TAG_CLOSED = 0x63; // 'c'

const utf8 = new TextDecoder();

// A byte channel is a stream: the back end frames each record as its tag, its length (4 bytes,
// big-endian) and its body, and records are cut out of the stream here as they complete.
export class Records {
  private buf = new Uint8Array(0);

  constructor(private readonly record: (tag: number, body: Uint8Array) => void) {}

  push(bytes: Uint8Array): void {
    let data = bytes;
    if (this.buf.length) {
      data = new Uint8Array(this.buf.length + bytes.length);
      data.set(this.buf);
      data.set(bytes, this.buf.length);
    }
    let at = 0;
    while (data.length - at >= 5) {
      const n = ((data[at + 1] << 24) >>> 0) + (data[at + 2] << 16) + (data[at + 3] << 8) + data[at + 4];
      if (data.length - at - 5 < n) break;
      this.record(data[at], data.subarray(at + 5, at + 5 + n));
      at += 5 + n;
    }
    this.buf = data.slice(at);
  }
}

export class DataChannelLink {
  readonly label: string;
  readyState: "connecting" | "open" | "closing" | "closed" = "connecting";
  binaryType = "arraybuffer";
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onbufferedamountlow: (() => void) | null = null;
  private polling = false;

  constructor(
    label: string,
    private readonly owner: PeerLink,
  ) {
    this.label = label;
  }

  send(text: string): void {
    if (this.readyState !== "open") throw new Error("the data channel is not open");
    this.bufferedAmount += new TextEncoder().encode(text).length;
    invoke("remote_peer_send", { text }).catch(() => {});
    this.watchBuffer();
  }

  close(): void {
    if (this.readyState === "closed") return;
    this.readyState = "closing";
    this.owner.close();
  }

  // The back end's count replaces the page's estimate while anyone may wait on it.
  private watchBuffer(): void {
    if (this.polling || !this.onbufferedamountlow) return;
    this.polling = true;
    const poll = async () => {
      while (this.readyState === "open") {
        try {
          this.bufferedAmount = Number(await invoke("remote_peer_buffered"));
        } catch {
          this.bufferedAmount = 0;
        }
        if (this.bufferedAmount <= this.bufferedAmountLowThreshold) {
          this.onbufferedamountlow?.();
          break;
        }
        await new Promise((r) => setTimeout(r, BUFFER_POLL_MS));
      }
      this.polling = false;
    };
    void poll();
  }

  /** @internal */
  opened(): void {
    if (this.readyState !== "connecting") return;
    this.readyState = "open";
    this.onopen?.();
  }
  /** @internal */
  closed(): void {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    this.onclose?.();
  }
  /** @internal */
  message(text: string): void {
    if (this.readyState === "open") this.onmessage?.({ data: text });
  }
}

export type StatsEntry = Record<string, unknown> & { id: string; type: string };

export class PeerLink {
  connectionState: ConnectionState = "new";
  iceGatheringState: "new" | "gathering" | "complete" = "new";
  localDescription: Description | null = null;
  onconnectionstatechange: (() => void) | null = null;
  // Each access unit of the picture, as Annex B bytes.
  onvideo: ((unit: Uint8Array, key: boolean) => void) | null = null;
  private channel: DataChannelLink | null = null;
  private reports: Channel | null = null;
  private video: Channel | null = null;
  private offer: Description | null = null;
  private ended = false;

  constructor(private readonly config: { iceServers: IceServer[]; iceTransportPolicy?: "all" | "relay" }) {}

  addTransceiver(kind: "video", init: { direction: "recvonly" }): void {
    // The back end's peer has exactly this one track.
    void kind;
    void init;
  }

  createDataChannel(label: string): DataChannelLink {
    this.channel = new DataChannelLink(label, this);
    return this.channel;
  }

  // Builds the back end's peer; its offer already carries every candidate gathered.
  async createOffer(): Promise<Description> {
    const reports = new Records((tag, body) => this.report(tag, body));
    const video = new Records((tag, unit) => {
      if (unit.length) this.onvideo?.(unit, tag === 1);
    });
    this.reports = new Channel((b) => reports.push(b));
    this.video = new Channel((b) => video.push(b));
    this.iceGatheringState = "gathering";
    const sdp = await invoke("remote_peer_open", {
      iceServers: this.config.iceServers.map((s) => ({
        urls: s.urls,
        ...(s.username ? { username: s.username, credential: s.credential ?? "" } : {}),
      })),
      onPeer: this.reports,
      onVideo: this.video,
    });
    const parsed = JSON.parse(sdp) as Description;
    this.offer = parsed;
    return parsed;
  }

  async setLocalDescription(d: Description): Promise<void> {
    this.localDescription = d;
    if (this.offer && d.sdp === this.offer.sdp) this.iceGatheringState = "complete";
  }

  async setRemoteDescription(d: Description): Promise<void> {
    await invoke("remote_peer_answer", { answer: JSON.stringify(d) });
  }

  // The selected pair and its two candidates, as a peer connection reports them.
  async getStats(): Promise<Map<string, StatsEntry>> {
    const kind = await invoke("remote_peer_path");
    const out = new Map<string, StatsEntry>();
    if (!kind) return out;
    const types: Record<string, [string, string]> = { lan: ["host", "host"], relay: ["relay", "relay"], internet: ["srflx", "srflx"] };
    const [local, remote] = types[kind] ?? ["", ""];
    out.set("T", { id: "T", type: "transport", selectedCandidatePairId: "P" });
    out.set("P", { id: "P", type: "candidate-pair", state: "succeeded", nominated: true, localCandidateId: "L", remoteCandidateId: "R" });
    out.set("L", { id: "L", type: "local-candidate", candidateType: local });
    out.set("R", { id: "R", type: "remote-candidate", candidateType: remote });
    return out;
  }

  close(): void {
    if (this.ended) return;
    this.ended = true;
    invoke("remote_peer_close").catch(() => {});
    this.reports?.close();
    this.video?.close();
    this.channel?.closed();
    this.setState("closed");
  }

  private setState(s: ConnectionState): void {
    if (this.connectionState === s) return;
    this.connectionState = s;
    this.onconnectionstatechange?.();
  }

  /** @internal the back end's reports, in order */
  report(tag: number, bytes: Uint8Array): void {
    if (this.ended) return;
    const body = utf8.decode(bytes);
    switch (tag) {
      case TAG_MESSAGE:
        this.channel?.message(body);
        break;
      case TAG_STATE:
        this.setState(body as ConnectionState);
        break;
      case TAG_OPEN:
        this.channel?.opened();
        break;
      case TAG_CLOSED:
        this.channel?.closed();
        break;
    }
  }
}
