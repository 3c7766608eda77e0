// The short tone that announces new mail. One audio context serves every tone, so a busy inbox
// never piles up contexts (the browser allows only a handful).
import { debug } from './debug';

type AudioContextClass = typeof AudioContext;

let context: AudioContext | null = null;

function contextClass(): AudioContextClass | undefined {
  const w = window as unknown as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass };
  return w.AudioContext ?? w.webkitAudioContext;
}

export function playNewMailSound(): void {
  try {
    const Ctor = contextClass();
    if (!Ctor) throw new Error('Web Audio is not available');
    if (!context || context.state === 'closed') context = new Ctor();
    const ctx = context;
    if (ctx.state === 'suspended') void ctx.resume().catch(() => undefined);
    const oscillator = ctx.createOscillator();
    const gain = ctx.createGain();
    oscillator.type = 'sine';
    oscillator.frequency.value = 800;
    gain.gain.value = 0.1;
    oscillator.connect(gain);
    gain.connect(ctx.destination);
    oscillator.onended = () => {
      oscillator.disconnect();
      gain.disconnect();
    };
    oscillator.start();
    oscillator.stop(ctx.currentTime + 0.15);
  } catch (err) {
    debug.log('Could not play notification sound:', err);
  }
}

/** Forgets the shared context (tests). */
export function resetNewMailSound(): void {
  void context?.close().catch(() => undefined);
  context = null;
}
