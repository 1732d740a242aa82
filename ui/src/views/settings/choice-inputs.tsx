// Inputs that pick one of a fixed list of choices: a group of radio buttons or a selection list.
// Both hand back the chosen value with its own type.

import type { Choice } from "./pipeline-choices";

export interface ChoiceInputProps<T extends string> {
  choices: ReadonlyArray<Choice<T>>;
  value: T;
  onChange: (value: T) => void;
}

export interface RadioGroupProps<T extends string> extends ChoiceInputProps<T> {
  /** The radio buttons' shared name. */
  name: string;
}

export function RadioGroup<T extends string>({ name, choices, value, onChange }: RadioGroupProps<T>) {
  return (
    <div class="mode-select" role="radiogroup">
      {choices.map((choice) => (
        <label key={choice.value} class="radio-option">
          <input
            type="radio"
            name={name}
            value={choice.value}
            checked={choice.value === value}
            onChange={() => onChange(choice.value)}
          />
          {choice.text}
        </label>
      ))}
    </div>
  );
}

export function ChoiceSelect<T extends string>({ choices, value, onChange }: ChoiceInputProps<T>) {
  return (
    <select value={value} onChange={(e) => onChange(e.currentTarget.value as T)}>
      {choices.map((choice) => (
        <option key={choice.value} value={choice.value}>
          {choice.text}
        </option>
      ))}
    </select>
  );
}
