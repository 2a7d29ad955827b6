// The recording worker of voice typing, loaded into a 16 kHz audio context
// as the worklet "mic": the microphone's samples in pieces of a tenth of a
// second, as signed 16-bit little-endian bytes, each with its loudness.
'use strict';

const PIECE = 1600;

class Mic extends AudioWorkletProcessor {
  constructor() {
    super();
    this.bytes = new DataView(new ArrayBuffer(PIECE * 2));
    this.count = 0;
    this.squares = 0;
    // "flush" hands over the part of a piece collected so far, so the last
    // word before Stop is not lost.
    this.port.onmessage = (e) => {
      if (e.data !== 'flush') return;
      this.post();
      this.port.postMessage({ flushed: true });
    };
  }

  post() {
    if (!this.count) return;
    const b = this.bytes.buffer.slice(0, this.count * 2);
    const loud = Math.sqrt(this.squares / this.count);
    this.count = 0;
    this.squares = 0;
    this.port.postMessage({ b, loud }, [b]);
  }

  process(inputs) {
    const samples = inputs[0] && inputs[0][0];
    if (!samples) return true;
    for (let i = 0; i < samples.length; i += 1) {
      const s = Math.max(-1, Math.min(1, samples[i] || 0));
      this.bytes.setInt16(this.count * 2, Math.round(s * 32767), true);
      this.squares += s * s;
      this.count += 1;
      if (this.count === PIECE) this.post();
    }
    return true;
  }
}

registerProcessor('mic', Mic);
