import { toast } from 'sonner';
import { errorMessage } from './ipc';

export function toastSuccess(title: string, description?: string): void {
  toast.success(title, description === undefined ? undefined : { description });
}

export function toastError(title: string, failure: unknown): void {
  toast.error(title, { description: errorMessage(failure) });
}

export function toastInfo(title: string, description: string): void {
  toast.info(title, { description });
}
