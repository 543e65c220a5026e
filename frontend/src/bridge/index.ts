// The only module that touches qt.webChannelTransport. The shell registers one object, `bridge`,
// with call(callId, method, argsJson) and the signals reply(callId, ok, resultJson) and
// event(name, payloadJson). Every page sees every reply, so ids carry the view name.

import { BridgeError, type Bridge, type EventHandler } from './types';

export { BridgeError } from './types';
export type { Bridge, EventHandler } from './types';

interface QtBridgeObject {
  call(callId: string, method: string, argsJson: string): void;
  reply: { connect(fn: (callId: string, ok: boolean, resultJson: string) => void): void };
  event: { connect(fn: (name: string, payloadJson: string) => void): void };
}

interface QWebChannelCtor {
  new (transport: unknown, ready: (channel: { objects: { bridge: QtBridgeObject } }) => void): unknown;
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

export function connectQtBridge(view: string): Bridge {
  let counter = 0;
  const pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const handlers = new Map<string, EventHandler[]>();
  const queued: Array<(obj: QtBridgeObject) => void> = [];
  let remote: QtBridgeObject | null = null;

  const transport = window.qt?.webChannelTransport;
  if (!transport || !window.QWebChannel) {
    throw new Error('page bridge unavailable: not running inside the Vellumo shell');
  }
  new window.QWebChannel(transport, (channel) => {
    const obj = channel.objects.bridge;
    obj.reply.connect((callId, ok, resultJson) => {
      const p = pending.get(callId);
      if (!p) return;
      pending.delete(callId);
      if (ok) {
        p.resolve(parseOr(resultJson, null));
      } else {
        const text = parseOr(resultJson, resultJson);
        p.reject(new BridgeError(typeof text === 'string' ? text : JSON.stringify(text)));
      }
    });
    obj.event.connect((name, payloadJson) => {
      const payload = parseOr(payloadJson, null);
      for (const h of handlers.get(name) ?? []) h(payload);
    });
    remote = obj;
    for (const send of queued.splice(0)) send(obj);
  });

  return {
    call<T>(method: string, ...args: unknown[]): Promise<T> {
      const id = `${view}:${++counter}`;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        const send = (obj: QtBridgeObject) => obj.call(id, method, JSON.stringify(args));
        if (remote) send(remote);
        else queued.push(send);
      });
    },
    on(eventName: string, handler: EventHandler) {
      const list = handlers.get(eventName) ?? [];
      list.push(handler);
      handlers.set(eventName, list);
    },
  };
}
