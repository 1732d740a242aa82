// Builders shared by the Dashboard's tests.

import type { PipelineStateName, PipelineStatus } from "../src/client/types";

export function status(state: PipelineStateName, fields: Partial<PipelineStatus> = {}): PipelineStatus {
  return {
    state,
    total_files: 10,
    completed_files: 0,
    total_bytes: 1000,
    copied_bytes: 0,
    transferred_bytes: 0,
    total_verify_bytes: 0,
    verified_bytes: 0,
    current_file: null,
    total_shots: 0,
    completed_shots: 0,
    current_shot: null,
    errors: [],
    destination_statuses: [],
    ...fields,
  };
}
