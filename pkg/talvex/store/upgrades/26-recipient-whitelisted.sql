-- v25 -> v26 (compatible with v13+): Add whitelisted flag to recipients
ALTER TABLE talvex_recipients ADD COLUMN whitelisted BOOLEAN;
