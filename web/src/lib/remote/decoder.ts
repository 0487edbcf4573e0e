// The picture: H.264 access units (Annex B) decoded with WebCodecs onto a canvas. The decoder is
// configured from the first unit that starts a picture; until then units are skipped.

import { codecOf } from "./viewer";

export type DecoderEvents = {
  // The first picture was drawn, and every later size change.
  picture(w: number, h: number): void;
  // WebCodecs is missing or refuses the stream's configuration.
  unsupported(): void;
  // The decoder failed; a fresh key frame is needed.
  needKey(): void;
};

type Decoder = {
  state: string;
  configure(c: { codec: string; optimizeForLatency?: boolean }): void;
  decode(chunk: unknown): void;
  close(): void;
  decodeQueueSize: number;
};
type DecoderCtor = {
  new (init: { output(frame: VideoFrameLike): void; error(e: unknown): void }): Decoder;
  isConfigSupported(c: { codec: string }): Promise<{ supported?: boolean }>;
};
type VideoFrameLike = { displayWidth: number; displayHeight: number; close(): void };
type ChunkCtor = new (init: { type: "key" | "delta"; timestamp: number; data: Uint8Array }) => unknown;

export function webCodecsPresent(): boolean {
  const g = globalThis as unknown as { VideoDecoder?: unknown; EncodedVideoChunk?: unknown };
  return typeof g.VideoDecoder === "function" && typeof g.EncodedVideoChunk === "function";
}

export class PictureDecoder {
  private decoder: Decoder | null = null;
  private configuring = false;
  private codec = "";
  private waitKey = true;
  private t = 0;
  private w = 0;
  private h = 0;
  private closed = false;

  constructor(
    private readonly canvas: () => HTMLCanvasElement | null,
    private readonly on: DecoderEvents,
  ) {}

  push(unit: Uint8Array, key: boolean): void {
    if (this.closed) return;
    const g = globalThis as unknown as { VideoDecoder?: DecoderCtor; EncodedVideoChunk?: ChunkCtor };
    if (!g.VideoDecoder || !g.EncodedVideoChunk) {
      this.closed = true;
      this.on.unsupported();
      return;
    }
    if (key) {
      const codec = codecOf(unit);
      if (codec && codec !== this.codec && !this.configuring) {
        this.configure(g.VideoDecoder, codec, unit);
        return;
      }
    }
    if (!this.decoder || this.decoder.state !== "configured") return;
    if (this.waitKey && !key) return;
    this.waitKey = false;
    this.t += 33_333;
    try {
      this.decoder.decode(new g.EncodedVideoChunk({ type: key ? "key" : "delta", timestamp: this.t, data: unit }));
    } catch {
      this.waitKey = true;
      this.on.needKey();
    }
  }

  private configure(Ctor: DecoderCtor, codec: string, first: Uint8Array): void {
    this.configuring = true;
    Ctor.isConfigSupported({ codec }).then(
      (r) => {
        this.configuring = false;
        if (this.closed) return;
        if (!r.supported) {
          this.closed = true;
          this.on.unsupported();
          return;
        }
        this.decoder?.close();
        this.decoder = new Ctor({
          output: (frame) => this.draw(frame),
          error: () => {
            this.codec = "";
            this.waitKey = true;
            this.on.needKey();
          },
        });
        this.decoder.configure({ codec, optimizeForLatency: true });
        this.codec = codec;
        this.waitKey = true;
        this.push(first, true);
      },
      () => {
        this.configuring = false;
        this.closed = true;
        this.on.unsupported();
      },
    );
  }

  private draw(frame: VideoFrameLike): void {
    try {
      const c = this.canvas();
      if (!c || this.closed) return;
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      if (c.width !== w || c.height !== h) {
        c.width = w;
        c.height = h;
      }
      c.getContext("2d")?.drawImage(frame as unknown as CanvasImageSource, 0, 0);
      if (w !== this.w || h !== this.h) {
        this.w = w;
        this.h = h;
        this.on.picture(w, h);
      }
    } finally {
      frame.close();
    }
  }

  close(): void {
    this.closed = true;
    try {
      this.decoder?.close();
    } catch {
      // already closed
    }
    this.decoder = null;
  }
}
