// A run's progress bar: the bar of the shown phase, or the thinner read-back bar that follows
// the copy while it goes on.

export function ProgressBar({ percent, kind }: { percent: number; kind?: "read-back" }) {
  const readBack = kind === "read-back";
  return (
    <div class={readBack ? "progress-container progress-read-back" : "progress-container"}>
      <div
        class="progress-bar"
        role="progressbar"
        aria-label={readBack ? "Verified" : "Progress"}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div class="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <span class="progress-text">{readBack ? `${percent}% verified` : `${percent}%`}</span>
    </div>
  );
}
