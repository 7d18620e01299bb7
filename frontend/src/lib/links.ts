import { invokeCommand } from './ipc';
import { toastError } from './toast';

export const websiteUrl = 'https://corvallen.dev';
export const sourceUrl = 'https://github.com/corvallen/corvallen';

export async function openExternalLink(url: string): Promise<void> {
  try {
    await invokeCommand('shell:opener.open', { path: url });
  } catch (error) {
    toastError('Could not open link', error);
  }
}
