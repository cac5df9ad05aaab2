-- v22 -> v23 (compatible with v13+): Add blocked flag to recipients
ALTER TABLE talvex_recipients ADD COLUMN blocked BOOLEAN NOT NULL DEFAULT false;
