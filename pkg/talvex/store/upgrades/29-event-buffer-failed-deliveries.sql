-- v28 -> v29 (compatible with v13+): Count failed deliveries of buffered events
ALTER TABLE talvex_event_buffer ADD COLUMN failed_deliveries INTEGER NOT NULL DEFAULT 0;
