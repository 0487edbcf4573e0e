import { afterEach, beforeEach, expect, test, vi } from "vitest";
import * as decoder from "./decoder";

const { PictureDecoder } = decoder;

// Planes of a w x h picture in the decoder's layouts, packed one after another.
function layoutOf(format: "I420" | "NV12", w: number, h: number) {
  const cw = Math.ceil(w / 2);
  const ch = Math.ceil(h / 2);
  const sizes: [number, number][] = format === "NV12" ? [[w, h], [2 * cw, ch]] : [[w, h], [cw, ch], [cw, ch]];
  let offset = 0;
  const layout = sizes.map(([pw, ph]) => {
    const l = { offset, stride: pw };
    offset += pw * ph;
    return l;
  });
  return { sizes, layout, size: offset };
}

test.each([
  // plane, byte column and row in that plane → the part of the picture to draw again
  { format: "I420", w: 16, h: 8, changes: [], box: null },
  { format: "I420", w: 16, h: 8, changes: [[0, 5, 3]], box: { x: 4, y: 3, w: 4, h: 1 } },
  { format: "I420", w: 16, h: 8, changes: [[0, 1, 0], [0, 14, 7]], box: { x: 0, y: 0, w: 16, h: 8 } },
  // a chroma sample covers two by two pixels, and the converter blends it into its neighbours
  { format: "I420", w: 16, h: 8, changes: [[1, 1, 1]], box: { x: 0, y: 0, w: 12, h: 8 } },
  { format: "I420", w: 32, h: 32, changes: [[2, 12, 8]], box: { x: 20, y: 12, w: 12, h: 10 } },
  { format: "NV12", w: 16, h: 8, changes: [[1, 9, 2]], box: { x: 4, y: 0, w: 12, h: 8 } },
  // rows that are not whole words are compared byte by byte
  { format: "I420", w: 6, h: 4, changes: [[0, 2, 1]], box: { x: 2, y: 1, w: 1, h: 1 } },
] as const)("what changed between two pictures: $format $w x $h $changes", ({ format, w, h, changes, box }) => {
  const { sizes, layout, size } = layoutOf(format, w, h);
  const before = new Uint8Array(size).map((_, i) => (i * 7) & 0xff);
  const after = before.slice();
  for (const [p, x, y] of changes) after[layout[p].offset + y * layout[p].stride + x] ^= 0x5a;
  expect(decoder.planeSizes(format, w, h)).toEqual(sizes);
  expect(decoder.changedBox(before, after, layout, sizes, w, h)).toEqual(box);
  expect(decoder.changedBox(after, before, layout, sizes, w, h)).toEqual(box);
});

// WebCodecs stand-ins: every chunk decodes into the next picture of the script.
type Frame = {
  displayWidth: number;
  displayHeight: number;
  format: string;
  visibleRect: { width: number; height: number };
  timestamp: number;
  closed: boolean;
  allocationSize(): number;
  copyTo?(dest: Uint8Array): Promise<{ offset: number; stride: number }[]>;
  close(): void;
};
let script: { w: number; h: number; bytes: Uint8Array | null }[] = [];
let frames: Frame[] = [];

class FakeDecoder {
  state = "unconfigured";
  decodeQueueSize = 0;
  constructor(private readonly init: { output(f: Frame): void }) {}
  static isConfigSupported = () => Promise.resolve({ supported: true });
  configure() {
    this.state = "configured";
  }
  decode(chunk: { timestamp: number }) {
    const next = script.shift()!;
    const { layout } = layoutOf("I420", next.w, next.h);
    const f: Frame = {
      displayWidth: next.w,
      displayHeight: next.h,
      format: "I420",
      visibleRect: { width: next.w, height: next.h },
      timestamp: chunk.timestamp,
      closed: false,
      allocationSize: () => next.bytes?.length ?? 0,
      close() {
        this.closed = true;
      },
    };
    // A picture whose planes cannot be read has no copyTo.
    if (next.bytes) {
      const bytes = next.bytes;
      f.copyTo = (dest) => {
        dest.set(bytes);
        return new Promise((r) => setTimeout(() => r(layout), 1));
      };
    }
    frames.push(f);
    this.init.output(f);
  }
  close() {
    this.state = "closed";
  }
}

function fakeCanvas() {
  const draws: unknown[][] = [];
  const c = {
    width: 300,
    height: 150,
    getContext: () => ({ drawImage: (...a: unknown[]) => draws.push(a) }),
  };
  return { c, draws };
}

const KEY = new Uint8Array([0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x28, 0xff, 0, 0, 0, 1, 0x65, 0x88]);
const DELTA = new Uint8Array([0, 0, 0, 1, 0x41, 0x9a]);

beforeEach(() => {
  frames = [];
  vi.stubGlobal("VideoDecoder", FakeDecoder);
  vi.stubGlobal(
    "EncodedVideoChunk",
    class {
      timestamp: number;
      constructor(init: { timestamp: number }) {
        this.timestamp = init.timestamp;
      }
    },
  );
});
afterEach(() => {
  vi.unstubAllGlobals();
});

test("the shown canvas gets only what changed; the whole picture is drawn off screen", async () => {
  const W = 32;
  const H = 16;
  const base = new Uint8Array(layoutOf("I420", W, H).size).map((_, i) => i & 0xff);
  const changed = base.slice();
  changed[5 * W + 20] ^= 1; // luma (20, 5)
  const bigger = new Uint8Array(layoutOf("I420", 64, 32).size);
  script = [
    { w: W, h: H, bytes: base }, // first: whole
    { w: W, h: H, bytes: changed }, // one pixel: its word
    { w: W, h: H, bytes: changed.slice() }, // the same again: nothing drawn
    { w: W, h: H, bytes: null }, // unreadable planes: whole
    { w: W, h: H, bytes: base }, // after an unreadable one: whole
    { w: 64, h: 32, bytes: bigger }, // a new size: whole
  ];
  const shown = fakeCanvas();
  const off = fakeCanvas();
  const pictures: [number, number][] = [];
  const d = new PictureDecoder(
    () => shown.c as unknown as HTMLCanvasElement,
    { picture: (w, h) => pictures.push([w, h]), unsupported: () => {}, needKey: () => {} },
    () => off.c as unknown as HTMLCanvasElement,
  );
  d.push(KEY, true);
  await vi.waitFor(() => expect(frames.length).toBe(1));
  for (let i = 1; i < 6; i++) d.push(DELTA, false);
  await vi.waitFor(() => expect(frames.every((f) => f.closed)).toBe(true));

  const offFrames = off.draws.map((a) => frames.indexOf(a[0] as Frame));
  expect(offFrames).toEqual([0, 1, 3, 4, 5]);
  expect(shown.draws.map((a) => a.slice(1))).toEqual([
    [0, 0, W, H, 0, 0, W, H],
    [20, 5, 4, 1, 20, 5, 4, 1],
    [0, 0, W, H, 0, 0, W, H],
    [0, 0, W, H, 0, 0, W, H],
    [0, 0, 64, 32, 0, 0, 64, 32],
  ]);
  expect(shown.draws.every((a) => a[0] === off.c)).toBe(true);
  expect([shown.c.width, shown.c.height, off.c.width, off.c.height]).toEqual([64, 32, 64, 32]);
  expect(pictures).toEqual([
    [W, H],
    [64, 32],
  ]);

  // A key frame is drawn whole though nothing changed: what the canvas lost comes back with it.
  script.push({ w: 64, h: 32, bytes: bigger.slice() }, { w: 64, h: 32, bytes: bigger.slice() });
  d.push(KEY, true);
  d.push(DELTA, false);
  await vi.waitFor(() => expect(frames.length === 8 && frames.every((f) => f.closed)).toBe(true));
  expect(shown.draws.slice(5).map((a) => a.slice(1))).toEqual([[0, 0, 64, 32, 0, 0, 64, 32]]);
  d.close();
});
