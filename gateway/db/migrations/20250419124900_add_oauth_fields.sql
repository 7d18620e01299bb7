ALTER TABLE servers ADD COLUMN oauth_enabled INTEGER;
