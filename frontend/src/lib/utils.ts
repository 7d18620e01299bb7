import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

export function mergeClassNames(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

const identities = new WeakMap<object, number>();
let lastIdentity = 0;

// A number for an object, the same while it lives: a React key that changes exactly when a record or
// a selection is replaced by another object.
export function identityOf(value: object): number {
  let id = identities.get(value);
  if (id === undefined) {
    id = ++lastIdentity;
    identities.set(value, id);
  }
  return id;
}
