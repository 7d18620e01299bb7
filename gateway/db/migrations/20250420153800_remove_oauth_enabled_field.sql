-- Dropping the column in place keeps every server row, and no parent table is
-- dropped, so the client_servers rows survive although foreign keys are on.
ALTER TABLE servers DROP COLUMN oauth_enabled;

DROP TRIGGER IF EXISTS tgr_servers_update_updated_at;
CREATE TRIGGER tgr_servers_update_updated_at
AFTER UPDATE ON servers
FOR EACH ROW
BEGIN
    UPDATE servers SET updated_at = (strftime('%s', 'now') * 1000.0) WHERE id = OLD.id;
END;

CREATE INDEX IF NOT EXISTS idx_client_servers_server_id ON client_servers(server_id);
