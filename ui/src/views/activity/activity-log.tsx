// Activity view. Not built yet.

export function ActivityLog() {
  return <div class="activity-log" />;
}
