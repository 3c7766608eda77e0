// A stand-in for the desktop shell's script bridge and the daemon's HTTP replies, for tests.
import { vi } from 'vitest';

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type Answer = unknown | ((args: unknown) => unknown);

/**
 * Installs a shell whose commands answer from `answers`: a value, a function of the arguments
 * (may return a promise or throw), or a queue (array wrapped with `queue`). Unknown commands
 * reject with the shell's wording.
 */
export function fakeShell(answers: Record<string, Answer>) {
  const calls: string[] = [];
  const invoke = vi.fn(async (command: string, args?: unknown) => {
    calls.push(command);
    if (!(command in answers)) throw `command ${command} not allowed`;
    const answer = answers[command];
    if (answer instanceof Queue) return answer.next(args);
    return typeof answer === 'function' ? (answer as (a: unknown) => unknown)(args) : answer;
  });
  window.__PAVO_SHELL__ = { invoke: invoke as (command: string, args?: Record<string, unknown>) => Promise<unknown> };
  return { invoke, calls, count: (command: string) => calls.filter((c) => c === command).length };
}

class Queue {
  constructor(private readonly items: Answer[]) {}
  next(args: unknown): unknown {
    const item = this.items.length > 1 ? this.items.shift() : this.items[0];
    return typeof item === 'function' ? (item as (a: unknown) => unknown)(args) : item;
  }
}

/** Answers in turn; the last one repeats. */
export function queue(...items: Answer[]): Queue {
  return new Queue(items);
}

export interface FakeRequest {
  method: string;
  url: string;
  body: unknown;
}

/** Replaces fetch; `reply` gives {status, json} (or throws) for each request. */
export function fakeDaemon(reply: (request: FakeRequest) => { status: number; json?: unknown; headers?: Record<string, string> }) {
  const requests: FakeRequest[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = { method: init?.method ?? 'GET', url: String(input), body: init?.body ? JSON.parse(String(init.body)) : undefined };
    requests.push(request);
    const { status, json, headers } = reply(request);
    return new Response(json === undefined ? '' : JSON.stringify(json), { status, headers });
  });
  vi.stubGlobal('fetch', fetchMock);
  return { requests, fetch: fetchMock };
}

export const SHELL_BASE = 'http://127.0.0.1:7777';
export const ALICE = { email: 'alice@pavo.test', name: 'Alice', username: 'alice', sub: 'sub-alice', expires_at: 4102444800 };
export const BOB = { email: 'bob@pavo.test', name: 'Bob', username: 'bob', sub: 'sub-bob', expires_at: 4102444800 };
