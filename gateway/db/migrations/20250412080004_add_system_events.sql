-- The system event log.
CREATE TABLE system_events (
    id TEXT PRIMARY KEY NOT NULL,
    timestamp REAL NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('Desktop', 'Gateway', 'Connector', 'System')),
    event_type TEXT NOT NULL,
    payload TEXT
);

CREATE INDEX idx_system_events_timestamp ON system_events(timestamp);
CREATE INDEX idx_system_events_event_type ON system_events(event_type);
CREATE INDEX idx_system_events_source ON system_events(source);
