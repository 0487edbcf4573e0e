// Component tests: a props object whose later changes reach the mounted view.
export function reactive<T extends object>(value: T): T {
  const v = $state(value);
  return v;
}
