// A stand-in for the bridge in component and controller tests: answers
// commands from a table of handlers and lets tests raise events.

import { setBackend, type Args, type CommandName, type Reply, type Events, type EventName } from "../ipc/backend";
import { IpcError } from "../bridge";

type Handler<C extends CommandName> = (args: Args<C>) => Reply<C> | Promise<Reply<C>>;
export type Handlers = { [C in CommandName]?: Handler<C> };

export class FakeBackend {
  calls: { cmd: string; args: unknown }[] = [];
  handlers: Handlers;
  private listeners = new Map<string, Set<(p: unknown) => void>>();

  constructor(handlers: Handlers = {}) {
    this.handlers = handlers;
    setBackend({
      invoke: async (cmd, args) => {
        this.calls.push({ cmd, args });
        const h = this.handlers[cmd] as ((a: unknown) => unknown) | undefined;
        if (!h) throw new IpcError(cmd, `command ${cmd} not found`);
        return (await h(args)) as never;
      },
      listen: (event, fn) => {
        let set = this.listeners.get(event);
        if (!set) this.listeners.set(event, (set = new Set()));
        set.add(fn as (p: unknown) => void);
        return () => set.delete(fn as (p: unknown) => void);
      },
    });
  }

  emit<E extends EventName>(event: E, payload: Events[E]): void {
    for (const fn of [...(this.listeners.get(event) ?? [])]) fn(payload);
  }

  called(cmd: string): unknown[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  static restore(): void {
    setBackend(null);
  }
}

export function fail(text: string): never {
  throw new Error(text);
}
