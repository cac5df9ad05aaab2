-- v8 -> v9: Store remote service IDs instead of ACIs in sessions and identity keys
ALTER TABLE talvex_sessions RENAME COLUMN their_aci_uuid TO their_service_id;
ALTER TABLE talvex_identity_keys RENAME COLUMN their_aci_uuid TO their_service_id;
