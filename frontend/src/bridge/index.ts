// The only module that touches qt.webChannelTransport. The shell registers one object, `bridge`,
// with call(callId, method, argsJson) and the signals reply(callId, ok, resultJson) and
// event(name, payloadJson). Every page sees every reply, so an id names the view, this load of the
// page and the call: a reloaded page never takes an answer meant for its earlier self.

import { BridgeError, type Bridge, type EventHandler, type EventName, type MethodName } from './types';

export { BridgeError } from './types';
export type { Bridge, BridgeEvents, BridgeMethods, EventHandler, EventName, MethodName } from './types';

// Wire name of a JSON array of "log:entry" payloads: log lines the shell sends together (at most
// a couple of hundred).
export const LOG_BATCH_EVENT = 'log:entries';

export interface QtBridgeObject {
  call(callId: string, method: string, argsJson: string): void;
  reply: { connect(fn: (callId: string, ok: boolean, resultJson: string) => void): void };
  event: { connect(fn: (name: string, payloadJson: string) => void): void };
}

export interface QWebChannelCtor {
  new (transport: unknown, ready: (channel: { objects: { bridge: QtBridgeObject } }) => void): unknown;
}

// What the bridge needs of the page's global object.
export interface BridgeHost {
  qt?: { webChannelTransport?: unknown };
  QWebChannel?: QWebChannelCtor;
  crypto?: Pick<Crypto, 'getRandomValues'>;
}

declare global {
  interface Window {
    qt?: { webChannelTransport?: unknown };
    QWebChannel?: QWebChannelCtor;
  }
}

function parseOr(text: string, fallback: unknown): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

// Five base-36 digits, new at every load of the page.
export function makeLoadId(host: BridgeHost): string {
  const digits = '0123456789abcdefghijklmnopqrstuvwxyz';
  const bytes = new Uint8Array(5);
  if (host.crypto) host.crypto.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (b) => digits[b % 36]).join('');
}

// The failure text of a reply with ok=false: the service sends the error text as a JSON string.
function failureText(resultJson: string): string {
  const parsed = parseOr(resultJson, resultJson);
  if (typeof parsed === 'string') return parsed;
  return parsed === null || parsed === undefined ? '' : JSON.stringify(parsed);
}

export function connectQtBridge(view: string, host: BridgeHost = window): Bridge {
  const prefix = `${view}:${makeLoadId(host)}:`;
  let counter = 0;
  const pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const handlers = new Map<string, Array<(payload: unknown) => void>>();
  const queued: Array<(obj: QtBridgeObject) => void> = [];
  let remote: QtBridgeObject | null = null;

  const transport = host.qt?.webChannelTransport;
  if (!transport || !host.QWebChannel) {
    throw new Error('page bridge unavailable: not running inside the Vellumo shell');
  }
  new host.QWebChannel(transport, (channel) => {
    const obj = channel.objects.bridge;
    obj.reply.connect((callId, ok, resultJson) => {
      const p = pending.get(callId);
      if (!p) return;
      pending.delete(callId);
      if (ok) p.resolve(parseOr(resultJson, null));
      else p.reject(new BridgeError(failureText(resultJson)));
    });
    obj.event.connect((name, payloadJson) => {
      if (name === LOG_BATCH_EVENT) {
        // The shell sends waiting log lines together; subscribers still get one "log:entry" per
        // line, in order.
        const list = handlers.get('log:entry');
        if (!list) return;
        const entries = parseOr(payloadJson, null);
        if (!Array.isArray(entries)) return;
        for (const entry of entries) for (const h of list) h(entry ?? null);
        return;
      }
      const list = handlers.get(name);
      if (!list) return;
      const payload = parseOr(payloadJson, null);
      for (const h of list) h(payload);
    });
    remote = obj;
    for (const send of queued.splice(0)) send(obj);
  });

  return {
    call(method: MethodName, ...args: unknown[]) {
      const id = prefix + String(++counter);
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        const send = (obj: QtBridgeObject) => obj.call(id, method, JSON.stringify(args));
        if (remote) send(remote);
        else queued.push(send);
      });
    },
    on<E extends EventName>(eventName: E, handler: EventHandler<E>) {
      const list = handlers.get(eventName) ?? [];
      list.push(handler as (payload: unknown) => void);
      handlers.set(eventName, list);
    },
  } as Bridge;
}
