-- Stored tokens give way to whole credential records; old tokens are dropped
-- and each protected server is authorised anew.
DROP INDEX IF EXISTS idx_oauth_tokens_url;
DROP TABLE IF EXISTS oauth_tokens;

CREATE TABLE oauth_credentials (
    url_hash TEXT PRIMARY KEY NOT NULL,
    url TEXT NOT NULL,
    credentials TEXT NOT NULL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);

CREATE INDEX idx_oauth_credentials_url ON oauth_credentials(url);
