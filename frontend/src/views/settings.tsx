import { useQuery } from '@tanstack/react-query';
import { Download, ExternalLink, Moon, RefreshCw, Sun, SunMoon } from 'lucide-react';
import { useTheme } from 'next-themes';
import { useState } from 'react';
import { formatReleaseDate } from '../lib/format';
import { errorMessage } from '../lib/ipc';
import { openExternalLink, sourceUrl, websiteUrl } from '../lib/links';
import { appVersionQuery, updateCheckQuery, useUpdateAppMutation, useUpdateCheckFailure } from '../lib/queries';
import { useUiStore } from '../lib/store';
import { mergeClassNames } from '../lib/utils';
import { Button } from '../components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../components/ui/card';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../components/ui/dialog';
import { Label, Spinner, Switch } from '../components/ui/misc';
import { DetailsFrame } from './frame';

const themes = [
  { value: 'light', label: 'Light', Icon: Sun },
  { value: 'dark', label: 'Dark', Icon: Moon },
  { value: 'system', label: 'System', Icon: SunMoon },
] as const;

export function SettingsView() {
  const { theme, setTheme } = useTheme();
  const checkOnStartup = useUiStore((s) => s.checkForUpdatesOnStartup);
  const setCheckOnStartup = useUiStore((s) => s.setCheckForUpdatesOnStartup);
  const update = useQuery({ ...updateCheckQuery, enabled: false });
  const version = useQuery(appVersionQuery);

  const failure = useUpdateCheckFailure((s) => s.failure);
  const status = update.isError
    ? errorMessage(update.error)
    : failure !== null
      ? errorMessage(failure)
      : update.data?.hasUpdate
      ? `Version ${update.data.availableVersion} is available.`
      : update.data
        ? 'Corvallen is up to date.'
        : 'Check whenever you are ready.';

  return (
    <DetailsFrame title="Settings" description="Application preferences and maintenance">
      <div className="flex flex-col gap-5">
        <Card>
          <CardHeader>
            <CardTitle>Appearance</CardTitle>
            <CardDescription>Choose how Corvallen looks on this device.</CardDescription>
          </CardHeader>
          <CardContent className="grid grid-cols-3 gap-2">
            {themes.map(({ value, label, Icon }) => (
              <Button
                key={value}
                variant="outline"
                aria-pressed={theme === value}
                className={mergeClassNames('h-auto flex-col py-3', theme === value && 'border-primary bg-accent dark:border-primary dark:bg-accent')}
                onClick={() => setTheme(value)}
              >
                <Icon />
                {label}
              </Button>
            ))}
          </CardContent>
        </Card>
        <Card>
          <CardHeader>
            <CardTitle>Updates</CardTitle>
            <CardDescription>Keep the desktop app current.</CardDescription>
          </CardHeader>
          <CardContent className="flex flex-col gap-4">
            <Label htmlFor="check-updates-on-startup" className="w-full justify-between gap-4">
              <span className="flex flex-col gap-1">
                <span className="text-sm font-medium">Check on startup</span>
                <span className="text-xs font-normal text-muted-foreground">
                  Look for a newer signed release when Corvallen opens.
                </span>
              </span>
              <Switch id="check-updates-on-startup" checked={checkOnStartup} onCheckedChange={setCheckOnStartup} />
            </Label>
            <div className="flex items-center justify-between gap-4 border-t pt-4">
              <p role="status" className="text-sm text-muted-foreground">
                {status}
              </p>
              <Button variant="outline" disabled={update.isFetching} onClick={() => void update.refetch()}>
                <RefreshCw className={update.isFetching ? 'animate-spin' : undefined} />
                Check now
              </Button>
            </div>
          </CardContent>
        </Card>
        <Card>
          <CardHeader>
            <CardTitle>About</CardTitle>
            <CardDescription>
              {'Corvallen '}
              {version.data ? `v${version.data}` : null}
              {' · MCP proxy and management portal'}
            </CardDescription>
          </CardHeader>
          <CardContent className="flex gap-2">
            <Button variant="outline" onClick={() => void openExternalLink(websiteUrl)}>
              <ExternalLink />
              Website
            </Button>
            <Button variant="outline" onClick={() => void openExternalLink(sourceUrl)}>
              <ExternalLink />
              Source
            </Button>
          </CardContent>
        </Card>
      </div>
    </DetailsFrame>
  );
}

export function UpdateDialog() {
  const checkOnStartup = useUiStore((s) => s.checkForUpdatesOnStartup);
  const { data } = useQuery({ ...updateCheckQuery, enabled: checkOnStartup });
  const [dismissed, setDismissed] = useState('');
  const install = useUpdateAppMutation();
  const installing = install.isPending;
  if (!data?.hasUpdate) return null;
  const dismiss = () => setDismissed(data.availableVersion);
  return (
    <Dialog open={data.availableVersion !== dismissed} onOpenChange={(open) => !open && dismiss()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Corvallen {data.availableVersion} is available</DialogTitle>
          <DialogDescription>
            {`You are running ${data.currentVersion}`}
            {data.releaseDate ? ` · released ${formatReleaseDate(data.releaseDate)}` : ''}.
          </DialogDescription>
        </DialogHeader>
        <div className="max-h-[18rem] overflow-y-auto rounded-md border bg-muted p-3 text-sm whitespace-pre-wrap">
          {data.releaseNotes || 'No release notes were provided.'}
        </div>
        <DialogFooter>
          <Button variant="outline" disabled={installing} onClick={dismiss}>
            Later
          </Button>
          <Button disabled={installing} onClick={() => install.mutate()}>
            {installing ? <Spinner /> : <Download />}
            Download and restart
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
