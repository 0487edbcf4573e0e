// Host-key and verification-code requests from connecting tabs, queued by
// request id. One shows at a time: host keys first, codes only while no
// host key waits. Every answer carries the request's id.

import { api } from "../api";
import { listen } from "../ipc/backend";
import type { HostKeyPrompt, OtpPrompt } from "../ipc/types";

export type Shown = { kind: "hostkey"; prompt: HostKeyPrompt } | { kind: "otp"; prompt: OtpPrompt } | null;

export class PromptQueue {
  hostkeys: HostKeyPrompt[] = $state([]);
  otps: OtpPrompt[] = $state([]);

  get current(): Shown {
    if (this.hostkeys.length) return { kind: "hostkey", prompt: this.hostkeys[0] };
    if (this.otps.length) return { kind: "otp", prompt: this.otps[0] };
    return null;
  }

  pushHostkey(p: HostKeyPrompt): void {
    if (!this.hostkeys.some((x) => x.request_id === p.request_id)) this.hostkeys.push(p);
  }

  pushOtp(p: OtpPrompt): void {
    if (!this.otps.some((x) => x.request_id === p.request_id)) this.otps.push(p);
  }

  // The request leaves the queue only once its answer was delivered; a
  // failure rejects and the prompt stays on screen.
  async answerHostkey(requestId: string, accept: boolean): Promise<void> {
    await api.hostkeyDecide(requestId, accept);
    this.hostkeys = this.hostkeys.filter((p) => p.request_id !== requestId);
  }

  async answerOtp(requestId: string, answers: string[] | null): Promise<void> {
    await api.otpAnswer(requestId, answers);
    this.otps = this.otps.filter((p) => p.request_id !== requestId);
  }

  listen(): () => void {
    const offs = [listen("hostkey-prompt", (p) => this.pushHostkey(p)), listen("otp-prompt", (p) => this.pushOtp(p))];
    return () => offs.forEach((off) => off());
  }
}
