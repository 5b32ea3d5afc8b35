// Times of the video page: frame length, the starting time, stepping and the time text.

export const frameMs = (fps: number | undefined) => (fps !== undefined && fps > 0 && fps < 1000 ? 1000 / fps : 1000 / 30);

export const lastTime = (durationMs: number, frame: number) => Math.max(0, durationMs - frame);

export const startTime = (durationMs: number) => Math.round(durationMs / 4);

export function stepTime(t: number, delta: number, durationMs: number, frame: number): number {
  return Math.min(lastTime(durationMs, frame), Math.max(0, t + delta));
}

/** m:ss.mmm */
export function timeText(ms: number): string {
  const whole = Math.max(0, Math.round(ms));
  const minutes = Math.floor(whole / 60000);
  const seconds = Math.floor((whole % 60000) / 1000);
  const millis = whole % 1000;
  return `${minutes}:${String(seconds).padStart(2, "0")}.${String(millis).padStart(3, "0")}`;
}
