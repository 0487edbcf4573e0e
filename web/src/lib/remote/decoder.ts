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
type PlaneLayout = { offset: number; stride: number };
type VideoFrameLike = {
  timestamp?: number;
  displayWidth: number;
  displayHeight: number;
  format?: string | null;
  visibleRect?: { width: number; height: number } | null;
  allocationSize?(): number;
  copyTo?(dest: Uint8Array): Promise<PlaneLayout[]>;
  close(): void;
};

export type Box = { x: number; y: number; w: number; h: number };

// How far a changed chroma sample reaches into the picture once converted: its own two luma
// pixels and what the converter's upsampling blends it into.
const CHROMA_REACH = 4;

// Width and height in bytes of each plane of a w x h picture, for the 4:2:0 layouts a decoder gives.
export function planeSizes(format: string, w: number, h: number): [number, number][] | null {
  const cw = Math.ceil(w / 2);
  const ch = Math.ceil(h / 2);
  if (format === "NV12") return [[w, h], [cw * 2, ch]];
  if (format === "I420") return [[w, h], [cw, ch], [cw, ch]];
  return null;
}

// The part of a w x h picture whose planes differ between two copies of the same layout, widened
// by what chroma reaches; null when nothing differs.
export function changedBox(
  before: Uint8Array,
  after: Uint8Array,
  layout: PlaneLayout[],
  sizes: [number, number][],
  w: number,
  h: number,
): Box | null {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  const words = (b: Uint8Array) => new Uint32Array(b.buffer, b.byteOffset, b.byteLength >> 2);
  const a32 = before.byteOffset % 4 === 0 ? words(before) : null;
  const b32 = after.byteOffset % 4 === 0 ? words(after) : null;
  for (let p = 0; p < sizes.length; p++) {
    const [pw, ph] = sizes[p];
    const { offset, stride } = layout[p];
    // Plane bytes to picture pixels: an interleaved chroma row has two bytes per two pixels.
    const sx = w / pw;
    const sy = h / ph;
    const reach = p === 0 ? 0 : CHROMA_REACH;
    for (let row = 0; row < ph; row++) {
      const at = offset + row * stride;
      let first = -1;
      let last = -1;
      if (a32 && b32 && at % 4 === 0 && pw % 4 === 0) {
        const s = at >> 2;
        const e = s + (pw >> 2);
        let i = s;
        while (i < e && a32[i] === b32[i]) i++;
        if (i === e) continue;
        let j = e - 1;
        while (a32[j] === b32[j]) j--;
        first = (i - s) * 4;
        last = (j - s) * 4 + 3;
      } else {
        let i = 0;
        while (i < pw && before[at + i] === after[at + i]) i++;
        if (i === pw) continue;
        let j = pw - 1;
        while (before[at + j] === after[at + j]) j--;
        first = i;
        last = j;
      }
      x0 = Math.min(x0, Math.floor(first * sx) - reach);
      x1 = Math.max(x1, Math.ceil((last + 1) * sx) + reach);
      y0 = Math.min(y0, Math.floor(row * sy) - reach);
      y1 = Math.max(y1, Math.ceil((row + 1) * sy) + reach);
    }
  }
  if (x1 < 0) return null;
  x0 = Math.max(0, x0);
  y0 = Math.max(0, y0);
  return { x: x0, y: y0, w: Math.min(w, x1) - x0, h: Math.min(h, y1) - y0 };
}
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
  // Timestamps of key frames on their way through the decoder: those are drawn whole, so a picture
  // the canvas lost (or drew wrong) comes back when a whole one is asked for, still screen or not.
  private keys = new Set<number>();
  private w = 0;
  private h = 0;
  private closed = false;
  // Pictures are drawn one after another, each once its planes are read.
  private drawing: Promise<void> = Promise.resolve();
  // The planes of the picture on the canvas, to find what the next one changes.
  private shown: { bytes: Uint8Array; format: string; layout: PlaneLayout[]; w: number; h: number } | null = null;
  private spare: Uint8Array | null = null;
  // The whole picture, drawn off screen; the shown canvas takes the part that changed from it.
  private full: HTMLCanvasElement | null = null;

  constructor(
    private readonly canvas: () => HTMLCanvasElement | null,
    private readonly on: DecoderEvents,
    private readonly makeCanvas: () => HTMLCanvasElement = () => document.createElement("canvas"),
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
    if (key) {
      // Pictures normally come out in a moment; many waiting means stamps are not kept: stop counting.
      if (this.keys.size >= 64) this.keys.clear();
      this.keys.add(this.t);
    }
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
    this.drawing = this.drawing.then(() => this.paint(frame));
  }

  // Only the part that changed is drawn: the page then repaints that part of the window rather
  // than the whole picture for every frame.
  private async paint(frame: VideoFrameLike): Promise<void> {
    try {
      const c = this.canvas();
      if (!c || this.closed) return;
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      const planes = await this.planes(frame, w, h);
      if (this.closed) return;
      let box: Box | null = { x: 0, y: 0, w, h };
      const whole = this.wasKey(frame.timestamp);
      const was = this.shown;
      const full = (this.full ??= this.makeCanvas());
      if (c.width !== w || c.height !== h || full.width !== w || full.height !== h) {
        c.width = full.width = w;
        c.height = full.height = h;
      } else if (!whole && planes && was && was.format === planes.format && was.w === w && was.h === h &&
        was.bytes.length === planes.bytes.length &&
        was.layout.every((l, i) => l.offset === planes.layout[i]?.offset && l.stride === planes.layout[i]?.stride)) {
        box = changedBox(was.bytes, planes.bytes, planes.layout, planeSizes(planes.format, w, h)!, w, h);
      }
      this.spare = was?.bytes ?? null;
      this.shown = null;
      if (box) {
        full.getContext("2d")!.drawImage(frame as unknown as CanvasImageSource, 0, 0);
        c.getContext("2d")!.drawImage(full, box.x, box.y, box.w, box.h, box.x, box.y, box.w, box.h);
      }
      this.shown = planes;
      if (w !== this.w || h !== this.h) {
        this.w = w;
        this.h = h;
        this.on.picture(w, h);
      }
    } catch {
      // a picture that cannot be read or drawn: the next one is drawn whole
      this.shown = null;
    } finally {
      frame.close();
    }
  }

  // Whether the frame came from a key frame; forgets that one and any the decoder dropped before it.
  private wasKey(ts: number | undefined): boolean {
    if (ts === undefined) return false;
    const found = this.keys.delete(ts);
    for (const k of this.keys) if (k < ts) this.keys.delete(k);
    return found;
  }

  // A copy of the picture's planes, or null when they cannot be read in a layout known here.
  private async planes(frame: VideoFrameLike, w: number, h: number) {
    const format = frame.format ?? "";
    const vis = frame.visibleRect;
    if (!frame.copyTo || !frame.allocationSize || !planeSizes(format, w, h) || !vis || vis.width !== w || vis.height !== h)
      return null;
    const size = frame.allocationSize();
    const bytes = this.spare && this.spare.length === size ? this.spare : new Uint8Array(size);
    this.spare = null;
    try {
      const layout = await frame.copyTo(bytes);
      return { bytes, format, layout, w, h };
    } catch {
      return null;
    }
  }

  close(): void {
    this.closed = true;
    this.shown = null;
    this.keys.clear();
    this.spare = null;
    this.full = null;
    try {
      this.decoder?.close();
    } catch {
      // already closed
    }
    this.decoder = null;
  }
}
