import { Pencil, Trash2, X } from 'lucide-react';
import { useState, type ComponentProps, type ReactNode } from 'react';
import { useUiStore } from '../lib/store';
import { Button } from '../components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../components/ui/dialog';
import { Input, Label, Separator } from '../components/ui/misc';

export function DetailsFrame({
  title,
  description,
  actions,
  children,
  footer,
}: {
  title: string;
  description?: ReactNode;
  actions?: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
}) {
  const closeDetails = useUiStore((s) => s.closeDetails);
  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex items-start gap-3 p-5">
        <div className="min-w-0 flex-1">
          <h2 className="truncate text-lg font-semibold">{title}</h2>
          {description ? <div className="text-sm text-muted-foreground">{description}</div> : null}
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {actions}
          <Button type="button" variant="ghost" size="icon-sm" aria-label="Close details" title="Close details" onClick={closeDetails}>
            <X />
          </Button>
        </div>
      </div>
      <Separator />
      <div className="min-h-0 flex-1 overflow-y-auto p-5">{children}</div>
      {footer ? (
        <>
          <Separator />
          <div className="flex flex-wrap justify-end gap-2 p-4">{footer}</div>
        </>
      ) : null}
    </div>
  );
}

export function DetailRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1 border-b py-3 last:border-b-0">
      <dt className="text-xs tracking-wider text-muted-foreground uppercase">{label}</dt>
      <dd className="text-sm">{children}</dd>
    </div>
  );
}

export function ConfirmDialog({
  open,
  title,
  description,
  confirmLabel,
  pending = false,
  onOpenChange,
  onConfirm,
}: {
  open: boolean;
  title: string;
  description: string;
  confirmLabel: string;
  pending?: boolean;
  onOpenChange: (open: boolean) => void;
  onConfirm: () => Promise<unknown>;
}) {
  const [running, setRunning] = useState(false);
  const busy = pending || running;
  const confirm = async () => {
    setRunning(true);
    try {
      await onConfirm();
      onOpenChange(false);
    } catch {
      // The caller's action reports its own failure; the dialog stays open.
    } finally {
      setRunning(false);
    }
  };
  return (
    <Dialog open={open} onOpenChange={(next) => !busy && onOpenChange(next)}>
      <DialogContent
        closeDisabled={busy}
        onEscapeKeyDown={(e) => busy && e.preventDefault()}
        onPointerDownOutside={(e) => busy && e.preventDefault()}
        onInteractOutside={(e) => busy && e.preventDefault()}
      >
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={busy} onClick={() => void confirm()}>
            {busy ? 'Working…' : confirmLabel}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function FieldMessage({ children }: { children?: ReactNode }) {
  return children ? <p className="text-sm text-destructive">{children}</p> : null;
}

// A labelled single-line field with its message below; the input is marked invalid while a message shows.
export function TextField({ id, label, message, ...input }: { id: string; label: string; message?: string } & ComponentProps<typeof Input>) {
  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor={id}>{label}</Label>
      <Input id={id} aria-invalid={message ? true : undefined} {...input} />
      <FieldMessage>{message}</FieldMessage>
    </div>
  );
}

// The pencil and trash-can buttons of a details view.
export function EditRemoveActions({ name, onEdit, onRemove }: { name: string; onEdit: () => void; onRemove: () => void }) {
  return (
    <>
      <Button type="button" variant="ghost" size="icon-sm" aria-label={`Edit ${name}`} title={`Edit ${name}`} onClick={onEdit}>
        <Pencil />
      </Button>
      <Button type="button" variant="ghost" size="icon-sm" aria-label={`Remove ${name}`} title={`Remove ${name}`} onClick={onRemove}>
        <Trash2 />
      </Button>
    </>
  );
}
