// Typed context tokens: `inject` throws when no ancestor provides the value.
import { getContext, setContext } from "svelte";

export function contextToken<T>(name: string) {
  const key = Symbol(name);
  return {
    provide(value: T): T {
      setContext(key, value);
      return value;
    },
    inject(): T {
      const v = getContext<T | undefined>(key);
      if (v === undefined) throw new Error(`${name} is not provided here`);
      return v;
    },
  };
}
