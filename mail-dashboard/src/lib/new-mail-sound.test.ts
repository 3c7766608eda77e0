import { afterEach, describe, expect, it, vi } from 'vitest';
import { useSettingsStore } from '../stores/settings-store';
import { playNewMailSound, resetNewMailSound } from './new-mail-sound';

class FakeNode {
  connect = vi.fn();
  disconnect = vi.fn();
}
class FakeOscillator extends FakeNode {
  type = '';
  frequency = { value: 0 };
  onended: (() => void) | null = null;
  start = vi.fn();
  stop = vi.fn();
}
class FakeGain extends FakeNode {
  gain = { value: 1 };
}

const made: FakeContext[] = [];
class FakeContext {
  state = 'running';
  currentTime = 2;
  destination = {};
  oscillators: FakeOscillator[] = [];
  gains: FakeGain[] = [];
  constructor() {
    made.push(this);
  }
  createOscillator() {
    const o = new FakeOscillator();
    this.oscillators.push(o);
    return o;
  }
  createGain() {
    const g = new FakeGain();
    this.gains.push(g);
    return g;
  }
  resume = vi.fn(async () => undefined);
  close = vi.fn(async () => undefined);
}

afterEach(() => {
  resetNewMailSound();
  vi.unstubAllGlobals();
  made.length = 0;
  useSettingsStore.setState({ debugMode: false });
});

describe('new-mail sound', () => {
  it('plays each tone on one shared audio context', () => {
    vi.stubGlobal('AudioContext', FakeContext);
    for (let i = 0; i < 5; i++) playNewMailSound();
    expect(made).toHaveLength(1);
    const [ctx] = made;
    expect(ctx.oscillators).toHaveLength(5);
    const [osc] = ctx.oscillators;
    expect([osc.type, osc.frequency.value, ctx.gains[0].gain.value]).toEqual(['sine', 800, 0.1]);
    expect(osc.start).toHaveBeenCalledWith();
    expect(osc.stop).toHaveBeenCalledWith(2.15);
  });

  it('never raises a failure, and reports it only in debug mode', () => {
    useSettingsStore.setState({ debugMode: true });
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.stubGlobal('AudioContext', undefined);
    expect(() => playNewMailSound()).not.toThrow();
    expect(log.mock.calls[0].slice(0, 2)).toEqual(['[DEBUG]', 'Could not play notification sound:']);
    log.mockRestore();
  });
});
