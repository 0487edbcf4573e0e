// Brings an element into view as it appears: a result below the fold of a long form would
// otherwise come and go unseen.
export function reveal(node: HTMLElement) {
  queueMicrotask(() => node.scrollIntoView?.({ block: "nearest" }));
}
